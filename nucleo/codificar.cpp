#include "nucleo/codificar.h"

#include <fmt/format.h>

#include "nucleo/registro.h"

namespace nucleo::codificar {

std::pair<std::uint8_t, std::unique_ptr<Codificador>> elegir_codificador(
    std::uint8_t codecs, const ParametrosCodificador& p) {
  if (codecs & 2) {
    auto h = crear_codificador(2, p);
    if (h) return {2, std::move(*h)};
    registro::escribir(registro::Nivel::Warn, "tolva_nucleo::anfitrion",
                       fmt::format("H.264 no arrancó, se usa JPEG: {}", h.error().mostrar()));
  }
  auto j = crear_codificador(1, p);
  return {1, std::move(*j)};
}

}  // namespace nucleo::codificar

namespace nucleo::codificar {
Resultado<std::unique_ptr<Codificador>> crear_codificador(std::uint8_t, const ParametrosCodificador&) {
  return std::unexpected(ErrorNucleo::codificacion("todavía no está"));
}
}  // namespace nucleo::codificar
