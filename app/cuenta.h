#pragma once
// The client of the account server: the HTTPS API under "https://{host}/api" that belongs to a
// rendezvous server reached over wss://. Every request is blocking, runs on its caller's
// thread with a client of its own (nothing is shared between requests), and ends as a JSON
// value or an ErrorCuenta. No member lock of Estado is held while one runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nucleo/visor.h"

namespace app {

using Json = nlohmann::json;
// One type for the app and the viewer's connect flow; its texts are describir_error_cuenta's.
using nucleo::visor::describir_error_cuenta;
using nucleo::visor::ErrorCuenta;

namespace texto {
inline constexpr std::string_view SIN_CUENTAS = "Este servidor de encuentro no tiene cuentas.";
inline constexpr std::string_view TURNO_CERRADO = "Tu turno se cerró.";
inline constexpr std::string_view ACTIVAR_FACTOR =
    "Activa el segundo factor en «Mi cuenta» y vuelve a entrar.";
inline constexpr std::string_view FACTOR = "Escribe el código de tu app de autenticación.";
}  // namespace texto

// Longest reply body that is read as JSON (10 MiB); a longer one counts as null.
inline constexpr std::size_t CUERPO_MAXIMO = 10485760;
inline constexpr int REDIRECCIONES_MAXIMAS = 10;

// The API base of a server text: its rendezvous address must begin with "wss://"; what
// follows, every trailing '/' removed, goes into "https://{}/api". None for ws:// servers.
std::optional<std::string> base_api(std::string_view servidor);

enum class Metodo { Get, Post, Patch, Delete };

// One request as its caller builds it.
struct PeticionCuenta {
  Metodo metodo = Metodo::Get;
  std::string url;
  std::optional<std::string> credencial;  // "Authorization: Bearer {}"
  std::optional<std::string> turno;       // "X-Turno: {}"
  std::optional<Json> cuerpo;             // POST and PATCH
  bool aceptar = true;                    // "Accept: application/json"
};

// What came back: the last status and its body (no more than CUERPO_MAXIMO bytes of it kept).
struct RespuestaHttp {
  long estado = 0;
  std::string cuerpo;
  bool excedido = false;  // the body was longer than CUERPO_MAXIMO
};
// The outcome of one request: a reply, or why there was none.
using ResultadoHttp = std::expected<RespuestaHttp, std::string>;

// The client's settings; the defaults are the product's.
struct ClienteCuenta {
  // The whole request: connection, sending, every redirect, reading head and body.
  std::chrono::milliseconds limite{15000};
  // Tests only: a CA file trusted in place of the system bundle. Verification stays on.
  std::string ca_de_pruebas;

  // One request. Redirects are followed, at most 10 in a row, and only to https; the
  // credential and shift headers go only to the origin they were meant for.
  ResultadoHttp pedir(const PeticionCuenta& p) const;
  // One POST; "Authorization" only with a credential.
  std::expected<Json, ErrorCuenta> enviar_json(const std::string& url,
                                               const std::optional<std::string>& credencial,
                                               const Json& cuerpo) const;
  // One POST with the device credential and the shift token.
  std::expected<Json, ErrorCuenta> enviar_json_turno(const std::string& url,
                                                     const std::string& credencial,
                                                     const std::string& turno,
                                                     const Json& cuerpo) const;
};

// A request body: keys in byte order, two-space indentation, "{}" when empty.
std::string escribir_cuerpo(const Json& cuerpo);

// The reply rules: a 2xx reply gives its body as JSON (null when it is not exactly one JSON
// value or is too long); other statuses give the ErrorCuenta they stand for.
std::expected<Json, ErrorCuenta> leer_respuesta(const ResultadoHttp& r);

// A field of a server reply as the wire types have it: an integer written without sign,
// decimal point or exponent; anything else is none.
std::optional<std::uint64_t> entero_sin_signo(const Json& v);

// A text member of a reply object; none when the value is no object or the member no string.
std::optional<std::string> campo_texto(const Json& v, const char* clave);

// What the app keeps of a server's reply and later puts into an HTTP header, a rendezvous
// line or the service's credential text: credentials, shift tokens and tickets must be
// printable ASCII without spaces (so never a line break), and not empty.
bool es_ficha(std::string_view t);
// A company device secret: hex digits only (either case), an even number of them, at least
// 16 bytes, as the host needs it.
bool es_secreto(std::string_view t);

// The proxy from the environment: the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy that holds a valid proxy address
// ([scheme://][user[:password]@]host[:port], scheme http, https, socks4, socks4a, socks5 or
// socks5h), and the exceptions of NO_PROXY, else no_proxy.
struct Proxy {
  std::string direccion;    // empty: no proxy
  std::string excepciones;  // as the variable has them
  bool operator==(const Proxy&) const = default;
};
using LeerEntorno = std::function<const char*(const char*)>;
Proxy proxy_del_entorno(const LeerEntorno& entorno);
bool es_direccion_proxy(std::string_view texto);

}  // namespace app
