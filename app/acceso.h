#pragma once
// Signing in to an account of the account server, and the account session it leaves: the
// account credential in the credential store under the API base, and the Cuenta in Estado and
// ajustes.json. A sign-in may take several steps (terms to accept, a second-factor code);
// each answer tells the page the next one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/cuenta.h"
#include "app/registros.h"

namespace app {

class Estado;

namespace texto {
inline constexpr std::string_view PRIMERO_ENTRA = "Primero entra a tu cuenta.";
}  // namespace texto

// The outcome of one sign-in step, in the page's order.
namespace acceso {
struct Listo {  // signed in
  Cuenta cuenta;
  bool operator==(const Listo&) const = default;
};
struct Terminos {  // accept the terms, then send the step again
  bool operator==(const Terminos&) const = default;
};
struct Factor {  // the second-factor code, then send the step again
  std::string mensaje;
  bool operator==(const Factor&) const = default;
};
struct ActivarFactor {  // the account must turn its second factor on first
  std::string mensaje;
  bool operator==(const ActivarFactor&) const = default;
};
}  // namespace acceso
using PasoAcceso = std::variant<acceso::Listo, acceso::Terminos, acceso::Factor, acceso::ActivarFactor>;

// A step, or the text the page shows.
using ResultadoAcceso = std::expected<PasoAcceso, std::string>;

// With e-mail and password: POST /acceso/entrar.
ResultadoAcceso entrar_a_cuenta(Estado& e, std::string_view correo, const std::string& clave,
                                const std::optional<std::string>& factor);
// With the mailed code and a new password: POST /acceso/verificar.
ResultadoAcceso verificar_acceso(Estado& e, std::string_view correo, const std::string& codigo,
                                 const std::string& clave, const std::optional<std::string>& factor,
                                 bool terminos, bool novedades);

// A sign-in reply: "credencial" (a usable credential, es_ficha) and "cuenta"; else none.
std::optional<std::pair<std::string, Cuenta>> leer_acceso(const Json& v);
// "correo" must be a text.
std::optional<Cuenta> leer_cuenta(const Json& v);

// Stores the credential under the base, then drops the account ticket and sets the account.
// When the store refuses, its text, and nothing has changed.
ResultadoAcceso guardar_sesion_cuenta(Estado& e, const std::string& base, const std::string& credencial,
                                      const Cuenta& cuenta);
// Terms and second-factor answers become steps; every other error its text.
ResultadoAcceso convertir_error_cuenta(const ErrorCuenta& error);

// Sets Estado.cuenta; only a change saves the settings (and tells the service).
void poner_cuenta(Estado& e, std::optional<Cuenta> cuenta);

// {"paso":"listo","cuenta":{...}}, {"paso":"terminos"}, {"paso":"factor","mensaje":...},
// {"paso":"activarFactor","mensaje":...}.
std::string escribir_paso_acceso(const PasoAcceso& p);

// This computer as sign-in and enrolment requests describe it: {"nombre", "sistema"}.
Json equipo_para_el_servidor();

}  // namespace app
