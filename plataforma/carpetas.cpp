#include "plataforma/carpetas.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace plataforma {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> desde_entorno(const char* variable, const char* fijo) {
  const char* valor = std::getenv(variable);
  if (valor == nullptr) return fs::path(fijo);
  if (*valor == '\0') return std::nullopt;
  return fs::path(valor);
}

}  // namespace

CarpetasServicio carpetas_del_servicio() {
  CarpetasServicio c;
  c.datos = desde_entorno(VARIABLE_DATOS, CARPETA_DATOS);
  c.registros = desde_entorno(VARIABLE_REGISTROS, CARPETA_REGISTROS);
  c.tuberia = desde_entorno(VARIABLE_TUBERIA, CARPETA_TUBERIA).value_or(CARPETA_TUBERIA) /
              NOMBRE_TUBERIA;
  return c;
}

std::optional<fs::path> carpeta_del_ejecutable() {
  std::error_code e;
  auto propio = fs::read_symlink("/proc/self/exe", e);
  if (e || !propio.has_parent_path() || propio.parent_path().empty()) return std::nullopt;
  return propio.parent_path();
}

std::optional<fs::path> carpeta_personal() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> carpeta_de_configuracion() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  auto casa = carpeta_personal();
  if (!casa) return std::nullopt;
  return *casa / ".config";
}

fs::path carpeta_de_descargas(const fs::path& casa, const fs::path& configuracion) {
  std::ifstream f(configuracion / "user-dirs.dirs");
  std::string linea;
  std::optional<fs::path> hallada;
  while (std::getline(f, linea)) {
    constexpr std::string_view CLAVE = "XDG_DOWNLOAD_DIR=\"";
    const auto inicio = linea.find_first_not_of(" \t");
    if (inicio == std::string::npos || std::string_view(linea).substr(inicio, CLAVE.size()) != CLAVE) continue;
    // The value between the quotes, with its backslash escapes undone.
    std::string valor;
    bool cerrado = false;
    for (std::size_t i = inicio + CLAVE.size(); i < linea.size(); ++i) {
      if (linea[i] == '\\' && i + 1 < linea.size()) {
        valor.push_back(linea[++i]);
      } else if (linea[i] == '"') {
        cerrado = true;
        break;
      } else {
        valor.push_back(linea[i]);
      }
    }
    if (!cerrado) continue;
    constexpr std::string_view CASA = "$HOME";
    if (valor.starts_with(CASA) && (valor.size() == CASA.size() || valor[CASA.size()] == '/')) {
      const std::string resto = valor.substr(CASA.size());
      const auto primero = resto.find_first_not_of('/');
      hallada = primero == std::string::npos ? std::optional<fs::path>() : casa / resto.substr(primero);
    } else if (!valor.empty() && valor.front() == '/') {
      hallada = fs::path(valor);
    }
  }
  if (hallada && hallada->lexically_normal() != casa.lexically_normal()) return *hallada;
  return casa / "Downloads";
}

std::expected<Descriptor, int> abrir_carpeta_propia(const fs::path& dada,
                                                    std::optional<mode_t> crear) {
  fs::path ruta = dada.lexically_normal();
  if (!ruta.has_filename()) ruta = ruta.parent_path();
  if (ruta.empty()) return std::unexpected(ENOENT);
  if (crear) {
    // Parents first, 0755 whatever the umask; an existing one is left as it is, and only the
    // last step is checked below.
    fs::path parcial;
    for (auto it = ruta.begin(); it != ruta.end(); ++it) {
      parcial /= *it;
      if (parcial == ruta) break;
      if (parcial == parcial.root_path()) continue;
      if (::mkdir(parcial.c_str(), 0755) == 0) ::chmod(parcial.c_str(), 0755);
    }
    if (::mkdir(ruta.c_str(), *crear) == 0) {
      ::chmod(ruta.c_str(), *crear);
    } else if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  Descriptor d(::open(ruta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(EPERM);
  return d;
}

}  // namespace plataforma
