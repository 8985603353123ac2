#include "nucleo/error.h"

#include <cerrno>

namespace nucleo {

ErrorNucleo ErrorNucleo::red(std::error_code ec) {
  return {Tipo::Red, ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec};
}

ErrorNucleo ErrorNucleo::red(std::string descripcion) {
  return {Tipo::Red, std::move(descripcion), {}};
}

ErrorNucleo error_de_sistema() {
  return ErrorNucleo::red(std::error_code(errno, std::system_category()));
}

std::string ErrorNucleo::mostrar() const {
  switch (tipo) {
    case Tipo::Red: return "error de red: " + texto;
    case Tipo::Protocolo: return "mensaje inválido: " + texto;
    case Tipo::Rechazado:
    case Tipo::Cuenta: return texto;
    case Tipo::LlaveDistinta: return "el mensaje no se pudo abrir con la llave de la sesión";
    case Tipo::Captura: return "no se pudo capturar la pantalla: " + texto;
    case Tipo::Codificacion: return "no se pudo comprimir la pantalla: " + texto;
    case Tipo::Control: return "no se pudo controlar este equipo: " + texto;
  }
  return texto;
}

}  // namespace nucleo
