#include "nucleo/portapapeles.h"

namespace nucleo::portapapeles {

Resultado<std::unique_ptr<PortapapelesLocal>> abrir_x11(const std::string&, const Tiempos&) {
  return std::unexpected(ErrorNucleo::control("todavía no hay portapapeles en este sistema"));
}

ProveedorPortapapeles proveedor_x11(std::string pantalla, Tiempos tiempos) {
  return [pantalla = std::move(pantalla), tiempos]() -> std::unique_ptr<PortapapelesLocal> {
    auto p = abrir_x11(pantalla, tiempos);
    return p ? std::move(*p) : nullptr;
  };
}

}  // namespace nucleo::portapapeles
