#include "servicio/registro.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "plataforma/carpetas.h"

namespace servicio {

Registro::Registro(std::optional<std::filesystem::path> carpeta) : carpeta_(std::move(carpeta)) {}

std::string linea_de_registro(const std::tm& h, std::string_view texto) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}\n", h.tm_year + 1900, h.tm_mon + 1,
                     h.tm_mday, h.tm_hour, h.tm_min, h.tm_sec, texto);
}

void Registro::escribir(std::string_view texto) const {
  auto carpeta = carpeta_ ? carpeta_ : plataforma::carpeta_del_ejecutable();
  if (!carpeta) return;
  auto dir = plataforma::abrir_carpeta_propia(
      *carpeta, carpeta_ ? std::optional<mode_t>(0755) : std::nullopt);
  if (!dir) return;
  plataforma::Descriptor d(::openat(dir->get(), ARCHIVO_REGISTRO,
                                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!d) return;
  const std::time_t ahora = std::time(nullptr);
  std::tm hora{};
  localtime_r(&ahora, &hora);
  const std::string linea = linea_de_registro(hora, texto);
  ssize_t n;
  do {
    n = ::write(d.get(), linea.data(), linea.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace servicio
