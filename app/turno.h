#pragma once
// Company membership and the technician's shift. An enrolled computer holds a device
// credential and a device secret in the credential store and knows its Empresa; on it a
// technician opens a shift whose token goes with every request of the shift ("X-Turno"). The
// shift lives only in Estado, so it ends with the app at the latest.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/acceso.h"
#include "app/cuenta.h"
#include "app/pagina.h"
#include "app/registros.h"
#include "nucleo/visor.h"

namespace app {

class Estado;

namespace texto {
inline constexpr std::string_view SIN_EMPRESA = "Este equipo no es de ninguna empresa.";
inline constexpr std::string_view YA_NO_ES_DE_LA_EMPRESA =
    "Este equipo ya no es de la empresa: únelo de nuevo con un código de su consola.";
}  // namespace texto

// The outcome of opening a shift, in the page's order.
namespace turno {
struct Listo {  // open: the snapshot shows it as "tecnico"
  EstadoEquipo equipo;
  bool operator==(const Listo&) const = default;
};
}  // namespace turno
using PasoTurno = std::variant<turno::Listo, acceso::Factor, acceso::ActivarFactor>;
using ResultadoTurno = std::expected<PasoTurno, std::string>;

// POST /turno/abrir with the device credential; the shift replaces any open one.
ResultadoTurno iniciar_turno(Estado& e, std::string_view correo, const std::string& clave,
                             const std::optional<std::string>& factor);
// Everything a shift request needs: an open shift, the API base and the device credential.
std::optional<nucleo::visor::TurnoAbierto> obtener_turno(Estado& e);
// A 401 or a closed shift (kinds 1 and 2) forgets the shift; any other error leaves it.
void olvidar_turno_si_cerrado(Estado& e, int tipo);
bool tiene_empresa(Estado& e);
// "nombre" must be a text; "grupo" is taken when it is one.
std::optional<Empresa> leer_empresa(const Json& v);

// {"paso":"listo","equipo":{...}}, {"paso":"factor","mensaje":...},
// {"paso":"activarFactor","mensaje":...}.
std::string escribir_paso_turno(const PasoTurno& p);

}  // namespace app
