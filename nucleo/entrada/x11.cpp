#include "nucleo/entrada.h"

namespace nucleo::entrada {

Resultado<std::unique_ptr<Inyector>> crear_inyector(const captura::Zona&, const OpcionesX11&) {
  return std::unexpected(ErrorNucleo::control("todavía no hay inyector en este sistema"));
}

ProveedorEntrada proveedor_x11(OpcionesX11 opciones) {
  return [opciones = std::move(opciones)](const captura::Zona& area) {
    return crear_inyector(area, opciones);
  };
}

protocolo::MotivoBloqueo sondear_bloqueo(const std::string&) {
  return protocolo::MotivoBloqueo::Ninguno;
}

SondaBloqueo sonda_x11(std::string pantalla) {
  return [pantalla = std::move(pantalla)] { return sondear_bloqueo(pantalla); };
}

}  // namespace nucleo::entrada
