#include "encuentro/cliente/error.h"

namespace encuentro::cliente {

ErrorEncuentro ErrorEncuentro::red(std::error_code ec) {
  return {Tipo::Red, ec.message(), ec};
}

ErrorEncuentro ErrorEncuentro::tiempo_agotado() {
  return {Tipo::Red, "timed out", std::make_error_code(std::errc::timed_out)};
}

ErrorEncuentro ErrorEncuentro::fin_inesperado() {
  return {Tipo::Red, "unexpected end of file", {}};
}

std::string escribir_error_encuentro(const ErrorEncuentro& error) {
  switch (error.tipo) {
    case ErrorEncuentro::Tipo::Red: return "error de red: " + error.texto;
    case ErrorEncuentro::Tipo::Rechazado:
    case ErrorEncuentro::Tipo::Cuenta: return error.texto;
    case ErrorEncuentro::Tipo::Protocolo: return "respuesta inválida del servidor: " + error.texto;
  }
  return error.texto;
}

}  // namespace encuentro::cliente
