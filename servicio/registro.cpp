#include "servicio/registro.h"

#include <fmt/format.h>

#include "plataforma/registro.h"

namespace servicio {

Registro::Registro(std::optional<std::filesystem::path> carpeta) : carpeta_(std::move(carpeta)) {}

std::string linea_de_registro(const std::tm& h, std::string_view texto) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}\n", h.tm_year + 1900, h.tm_mon + 1,
                     h.tm_mday, h.tm_hour, h.tm_min, h.tm_sec, texto);
}

void Registro::escribir(std::string_view texto) const {
  const std::time_t ahora = std::time(nullptr);
  std::tm hora{};
  localtime_r(&ahora, &hora);
  plataforma::anotar_en_registro(carpeta_, ARCHIVO_REGISTRO, linea_de_registro(hora, texto));
}

}  // namespace servicio
