#pragma once
// The error value of the session library. Every fallible function of nucleo returns
// std::expected<T, ErrorNucleo>; nothing is thrown across the library's boundary.

#include <expected>
#include <string>
#include <system_error>

namespace nucleo {

struct ErrorNucleo {
  enum class Tipo {
    Red,            // "error de red: {}"
    Protocolo,      // "mensaje inválido: {}"
    Rechazado,      // the refusal text itself
    Cuenta,         // the account text itself
    LlaveDistinta,  // fixed text
    Captura,        // "no se pudo capturar la pantalla: {}"
    Codificacion,   // "no se pudo comprimir la pantalla: {}"
    Control,        // "no se pudo controlar este equipo: {}"
  };

  Tipo tipo;
  // What the variant carries: for Red the I/O error's description, otherwise the text.
  std::string texto;
  // For Red, the operating system's code when there is one.
  std::error_code codigo;

  static ErrorNucleo red(std::error_code ec);
  static ErrorNucleo red(std::string descripcion);
  static ErrorNucleo protocolo(std::string t) { return {Tipo::Protocolo, std::move(t), {}}; }
  static ErrorNucleo rechazado(std::string t) { return {Tipo::Rechazado, std::move(t), {}}; }
  static ErrorNucleo cuenta(std::string t) { return {Tipo::Cuenta, std::move(t), {}}; }
  static ErrorNucleo llave_distinta() { return {Tipo::LlaveDistinta, {}, {}}; }
  static ErrorNucleo captura(std::string t) { return {Tipo::Captura, std::move(t), {}}; }
  static ErrorNucleo codificacion(std::string t) { return {Tipo::Codificacion, std::move(t), {}}; }
  static ErrorNucleo control(std::string t) { return {Tipo::Control, std::move(t), {}}; }

  // The text shown to people and written to logs.
  std::string mostrar() const;

  bool operator==(const ErrorNucleo& o) const { return tipo == o.tipo && texto == o.texto; }
};

template <typename T>
using Resultado = std::expected<T, ErrorNucleo>;

// The I/O error of the last failed system call (errno).
ErrorNucleo error_de_sistema();

}  // namespace nucleo
