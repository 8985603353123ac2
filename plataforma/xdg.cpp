#include "plataforma/xdg.h"

#include <cstdlib>

namespace plataforma {

namespace fs = std::filesystem;

std::optional<fs::path> carpeta_xdg(const char* variable, std::string_view respaldo) {
  if (const char* x = std::getenv(variable); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  auto casa = carpeta_personal();
  if (!casa) return std::nullopt;
  return *casa / respaldo;
}

std::optional<fs::path> carpeta_configuracion() { return carpeta_de_configuracion(); }
std::optional<fs::path> carpeta_datos() { return carpeta_xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> carpeta_cache() { return carpeta_xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> carpeta_descargas() {
  auto casa = carpeta_personal();
  auto config = carpeta_de_configuracion();
  if (!casa || !config) return std::nullopt;
  return carpeta_de_descargas(*casa, *config);
}

}  // namespace plataforma
