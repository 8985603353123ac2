#include "app/ventana/pagina.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace app::ventana {

std::optional<std::string> buscar_archivo(std::string_view ruta) {
  const ArchivoEmbebido* fin = ARCHIVOS_PAGINA + CANTIDAD_ARCHIVOS_PAGINA;
  const ArchivoEmbebido* a = std::lower_bound(ARCHIVOS_PAGINA, fin, ruta, [](const ArchivoEmbebido& x, std::string_view r) {
    return std::string_view(x.ruta) < r;
  });
  if (a == fin || std::string_view(a->ruta) != ruta) return std::nullopt;
  std::string salida(a->original, '\0');
  std::size_t tam = salida.size();
  if (BrotliDecoderDecompress(a->tamano, a->datos, &tam, reinterpret_cast<std::uint8_t*>(salida.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      tam != a->original) {
    return std::nullopt;
  }
  return salida;
}

std::string_view tipo_de_contenido(std::string_view ruta) {
  struct Tipo {
    std::string_view extension, tipo;
  };
  static constexpr Tipo tipos[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".png", "image/png"},                 {".json", "application/json"},
  };
  for (const auto& t : tipos) {
    if (ruta.ends_with(t.extension)) return t.tipo;
  }
  return "application/octet-stream";
}

}  // namespace app::ventana
