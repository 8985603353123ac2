#include "plataforma/carpetas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
