#pragma once
// The records the app and its page exchange, in their exact JSON: compact, members in a fixed
// order, every member present (null where absent), strings escaped by the JSON writer.
//   EstadoEquipo     the status snapshot of this computer, reply of most commands
//   Entrada          one input event from the page (argument "evento" of "entrada")
//   ResumenServicio  what the service says of its helper (reply of "servicio_estado", event "servicio")
//   the page form of a host notice (payload of the event "anfitrion")

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/registros.h"
#include "encuentro/cliente/registro.h"
#include "nucleo/anfitrion.h"
#include "nucleo/protocolo.h"
#include "nucleo/visor.h"

namespace app {

using nucleo::visor::PUERTO_LOCAL;  // 47800

struct EstadoEquipo {
  std::string nombre;
  std::string id;  // three groups of three digits
  std::vector<std::string> direcciones;
  std::uint16_t puerto = PUERTO_LOCAL;
  std::string codigo;
  std::string servidor;
  bool compartiendo = false;
  bool por_servicio = false;
  bool siempre = false;
  std::optional<Cuenta> cuenta;  // null on a company device
  bool con_cuentas = false;
  bool desatendido = false;
  std::optional<Empresa> empresa;
  std::optional<Tecnico> tecnico;
  bool al_iniciar = false;
  bool administrador = false;
  bool compartir_al_abrir = false;
  bool operator==(const EstadoEquipo&) const = default;
};
std::string escribir_estado_equipo(const EstadoEquipo& e);
// {"correo": ...}, as the page gets an account.
std::string escribir_cuenta(const Cuenta& c);

// ---- input from the page

namespace entrada {
struct Raton {
  float x = 0;  // fractions of the remote screen; not checked
  float y = 0;
  bool operator==(const Raton&) const = default;
};
struct Boton {
  std::uint8_t boton = 0;  // 0 left, 1 middle, 2 right; others are read and then dropped
  bool presionado = false;
  bool operator==(const Boton&) const = default;
};
struct Rueda {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const Rueda&) const = default;
};
struct Tecla {
  std::string codigo;  // key name such as "KeyA"
  bool presionado = false;
  bool operator==(const Tecla&) const = default;
};
}  // namespace entrada
using Entrada = std::variant<entrada::Raton, entrada::Boton, entrada::Rueda, entrada::Tecla>;

// An object tagged by "tipo" ("raton", "boton", "rueda", "tecla"), members in any order,
// members of no use to the variant ignored. Refused, with the reader's text: not an object,
// "tipo" missing, repeated or not a known name, a variant member missing, repeated or of the
// wrong type or range (x and y take any number, boton 0-255, dx and dy -32768..32767, only
// integers; presionado only true or false; codigo only a string).
std::expected<Entrada, std::string> leer_entrada(std::string_view json);
// The session message the event stands for; none for a button above 2, which never reaches
// the host.
std::optional<nucleo::protocolo::Mensaje> mensaje_de_entrada(const Entrada& e);

// ---- the service's helper

struct ResumenServicio {
  std::string codigo;
  std::optional<std::string> visor;
  std::optional<std::string> servidor;  // one of the four state names, or null
  std::string detalle;
  bool operator==(const ResumenServicio&) const = default;
};
// "null" when absent.
std::string escribir_resumen_servicio(const std::optional<ResumenServicio>& r);

// ---- host notices

// "conectando", "enLinea", "sinConexion", "rechazado": the only rendezvous states the app
// takes from the service. The whole text must match, byte for byte.
std::optional<std::string_view> validar_estado_servidor(std::string_view texto);
// "ninguno", "administrador", "protegida".
std::string_view nombre_de_motivo(nucleo::protocolo::MotivoBloqueo m);
// The page form of a host notice: "tipo" first, then its texts.
std::string escribir_aviso(const nucleo::anfitrion::EventoAnfitrion& e);

}  // namespace app
