#pragma once
// The page's files, built into the program: every file the front-end build wrote, by its
// path with a leading "/", Brotli-compressed. The shell serves them at its own origin.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app::ventana {

// The content security policy the page is served with: nothing but the program's own files
// (images also from blob: and data:, inline styles, fonts also from data:) and no connection
// at all; the page reaches the app only through the shell's script messages.
inline constexpr std::string_view POLITICA =
    "default-src 'self'; connect-src 'none'; img-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:";

struct ArchivoEmbebido {
  const char* ruta;
  const unsigned char* datos;  // Brotli
  std::size_t tamano;
  std::size_t original;
};

// The table the build made, sorted by path.
extern const ArchivoEmbebido ARCHIVOS_PAGINA[];
extern const std::size_t CANTIDAD_ARCHIVOS_PAGINA;

// The file's bytes, decompressed; none for a path that is not in the table.
std::optional<std::string> buscar_archivo(std::string_view ruta);
// The content type the file is served with, by its extension.
std::string_view tipo_de_contenido(std::string_view ruta);

}  // namespace app::ventana
