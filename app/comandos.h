#pragma once
// The page's account, company, shift, own-device, presence and connect commands, each a plain
// function of Estado and the command's arguments. The reply is the JSON text the page gets;
// the error is the Spanish text it shows (for conectar, the JSON object it gets). They block
// on the account server, the rendezvous server, the credential store and the hosting side,
// so the shell runs them as tasks, never on its main thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nucleo/visor.h"

namespace app {

class Estado;

namespace texto {
inline constexpr std::string_view CODIGO_MANDADO = "Te mandamos un código.";
inline constexpr std::string_view ID_INEXISTENTE = "Ese ID no existe.";
inline constexpr std::string_view YA_DESATENDIDO =
    "Este equipo ya tiene el acceso desatendido: desactívalo antes de unirlo a una empresa.";
}  // namespace texto

// The JSON text of the reply, or the error text.
using Respuesta = std::expected<std::string, std::string>;

// Emits one page event ("turno-cerrado", ...) with its JSON payload; from any thread.
using EmitirEvento = std::function<void(std::string_view evento, std::string carga)>;

// Asks the account server to mail a code; the server's "message" or "Te mandamos un código.".
Respuesta pedir_codigo(Estado& e, std::string_view correo);
// PasoAcceso.
Respuesta entrar(Estado& e, std::string_view correo, const std::string& clave,
                 const std::optional<std::string>& factor);
Respuesta elegir_clave(Estado& e, std::string_view correo, const std::string& codigo, const std::string& clave,
                       const std::optional<std::string>& factor, bool terminos, bool novedades);
// Signs out (unattended access off first when it is on); EstadoEquipo.
Respuesta salir(Estado& e);

// Enrols this computer into a company with the code of its console; EstadoEquipo.
Respuesta inscribir(Estado& e, std::string_view codigo);
// PasoTurno.
Respuesta abrir_turno(Estado& e, std::string_view correo, const std::string& clave,
                      const std::optional<std::string>& factor);
// Never fails; EstadoEquipo.
Respuesta cerrar_turno(Estado& e);

// The list of EquipoPropio; a shift the server reports closed is emitted as "turno-cerrado".
Respuesta equipos_propios(Estado& e, const EmitirEvento& emitir);
// The name now on the server, as a JSON string.
Respuesta renombrar_propio(Estado& e, std::string_view id, std::string_view nombre);
// The online IDs among `ids` in three groups of three digits; never fails (no server, no
// readable ID or a rendezvous failure give an empty list).
std::string en_linea(Estado& e, const std::vector<std::string>& ids);

// Opens a viewer session; SesionAbierta, or the ErrorSesionVisor object as the error.
std::expected<std::string, std::string> conectar(Estado& e, nucleo::visor::PeticionConectar peticion,
                                                 nucleo::visor::CanalesPagina canales,
                                                 const nucleo::visor::OpcionesVisor& opciones = {});

}  // namespace app
