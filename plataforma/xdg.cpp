#include "plataforma/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace plataforma {

namespace fs = std::filesystem;

std::optional<fs::path> carpeta_personal() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> carpeta_xdg(const char* variable, std::string_view respaldo) {
  if (const char* x = std::getenv(variable); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  auto casa = carpeta_personal();
  if (!casa) return std::nullopt;
  return *casa / respaldo;
}

std::optional<fs::path> carpeta_configuracion() { return carpeta_xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> carpeta_datos() { return carpeta_xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> carpeta_cache() { return carpeta_xdg("XDG_CACHE_HOME", ".cache"); }

namespace {

// The value of one line XDG_DOWNLOAD_DIR="...": "$HOME" at its start stands for the home
// folder, a backslash keeps the next character.
std::optional<fs::path> leer_linea(std::string_view linea, const fs::path& personal) {
  constexpr std::string_view clave = "XDG_DOWNLOAD_DIR";
  while (!linea.empty() && (linea.front() == ' ' || linea.front() == '\t')) linea.remove_prefix(1);
  if (!linea.starts_with(clave)) return std::nullopt;
  linea.remove_prefix(clave.size());
  while (!linea.empty() && (linea.front() == ' ' || linea.front() == '\t')) linea.remove_prefix(1);
  if (linea.empty() || linea.front() != '=') return std::nullopt;
  linea.remove_prefix(1);
  while (!linea.empty() && (linea.front() == ' ' || linea.front() == '\t')) linea.remove_prefix(1);
  if (linea.empty() || linea.front() != '"') return std::nullopt;
  linea.remove_prefix(1);
  std::string valor;
  bool cerrado = false;
  for (std::size_t i = 0; i < linea.size(); ++i) {
    if (linea[i] == '\\' && i + 1 < linea.size()) {
      valor += linea[++i];
    } else if (linea[i] == '"') {
      cerrado = true;
      break;
    } else {
      valor += linea[i];
    }
  }
  if (!cerrado) return std::nullopt;
  fs::path ruta;
  if (valor.starts_with("$HOME")) {
    std::string_view resto = std::string_view(valor).substr(5);
    if (!resto.empty() && resto.front() != '/') return std::nullopt;
    while (!resto.empty() && resto.front() == '/') resto.remove_prefix(1);
    ruta = resto.empty() ? personal : personal / resto;
  } else if (!valor.empty() && valor.front() == '/') {
    ruta = valor;
  } else {
    return std::nullopt;
  }
  if (ruta.lexically_normal() == personal.lexically_normal()) return std::nullopt;
  return ruta;
}

}  // namespace

fs::path carpeta_descargas(const fs::path& personal, const fs::path& configuracion) {
  std::ifstream f(configuracion / "user-dirs.dirs");
  std::optional<fs::path> hallada;
  std::string linea;
  while (std::getline(f, linea)) {
    if (auto r = leer_linea(linea, personal)) hallada = std::move(r);
  }
  return hallada ? *hallada : personal / "Downloads";
}

std::optional<fs::path> carpeta_descargas() {
  auto casa = carpeta_personal();
  auto config = carpeta_configuracion();
  if (!casa || !config) return std::nullopt;
  return carpeta_descargas(*casa, *config);
}

}  // namespace plataforma
