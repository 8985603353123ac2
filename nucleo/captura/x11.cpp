#include "nucleo/captura.h"

namespace nucleo::captura {

Resultado<std::unique_ptr<FuenteCaptura>> iniciar_captura(const OpcionesCaptura&) {
  return std::unexpected(ErrorNucleo::captura("la captura X11 todavía no está"));
}

Resultado<std::unique_ptr<FuenteCaptura>> iniciar_captura() { return iniciar_captura({}); }

ProveedorCaptura proveedor_captura(OpcionesCaptura opciones) {
  return std::make_shared<const FabricaCaptura>(
      [o = std::move(opciones)] { return iniciar_captura(o); });
}

}  // namespace nucleo::captura
