#include "plataforma/registro.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "plataforma/carpetas.h"

namespace plataforma {

void anotar_en_registro(const std::optional<std::filesystem::path>& carpeta, const char* nombre,
                        std::string_view linea) {
  auto lugar = carpeta ? carpeta : carpeta_del_ejecutable();
  if (!lugar) return;
  auto dir = abrir_carpeta_propia(*lugar, carpeta ? std::optional<mode_t>(0755) : std::nullopt);
  if (!dir) return;
  Descriptor d(::openat(dir->get(), nombre, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        0640));
  if (!d) return;
  ssize_t n;
  do {
    n = ::write(d.get(), linea.data(), linea.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace plataforma
