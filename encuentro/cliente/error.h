#pragma once
// The error value of every rendezvous operation. Nothing is thrown out of encuentro: each
// task catches what its libraries throw and turns it into one of these.

#include <expected>
#include <string>
#include <system_error>

namespace encuentro::cliente {

struct ErrorEncuentro {
  enum class Tipo {
    Red,        // "error de red: {}" with the I/O error's text
    Rechazado,  // the text after "ERROR "
    Cuenta,     // the text after "CUENTA "
    Protocolo,  // "respuesta inválida del servidor: {}"
  };

  Tipo tipo;
  // For Red the I/O error's description, otherwise what the variant carries.
  std::string texto;
  // For Red, the library's or the system's code when there is one.
  std::error_code codigo;

  static ErrorEncuentro red(std::error_code ec);
  static ErrorEncuentro red(std::string descripcion) {
    return {Tipo::Red, std::move(descripcion), {}};
  }
  // A time limit ran out: "timed out".
  static ErrorEncuentro tiempo_agotado();
  // The connection ended before the message: "unexpected end of file".
  static ErrorEncuentro fin_inesperado();
  static ErrorEncuentro rechazado(std::string t) { return {Tipo::Rechazado, std::move(t), {}}; }
  static ErrorEncuentro cuenta(std::string t) { return {Tipo::Cuenta, std::move(t), {}}; }
  static ErrorEncuentro protocolo(std::string t) { return {Tipo::Protocolo, std::move(t), {}}; }

  bool operator==(const ErrorEncuentro& o) const { return tipo == o.tipo && texto == o.texto; }
};

template <typename T>
using ResultadoEncuentro = std::expected<T, ErrorEncuentro>;

// The text shown to people and written to logs.
std::string escribir_error_encuentro(const ErrorEncuentro& error);

}  // namespace encuentro::cliente
