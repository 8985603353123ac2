#include "ayudante/registro.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "plataforma/carpetas.h"
#include "plataforma/registro.h"

namespace ayudante {

using nucleo::registro::Nivel;

std::string linea_de_registro(std::int64_t segundos, std::string_view texto) {
  const std::int64_t dia = segundos < 0 ? 0 : segundos % 86400;
  return fmt::format("{:02}:{:02}:{:02} {}\n", dia / 3600, dia / 60 % 60, dia % 60, texto);
}

void escribir_registro_en(const std::optional<std::filesystem::path>& carpeta,
                          std::string_view texto) {
  const auto ahora = std::chrono::system_clock::now().time_since_epoch();
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(ahora).count();
  plataforma::anotar_en_registro(carpeta, ARCHIVO_REGISTRO, linea_de_registro(segundos, texto));
}

void escribir_registro_ayudante(std::string_view texto) {
  escribir_registro_en(plataforma::carpetas_del_servicio().registros, texto);
}

bool esta_habilitado(Nivel nivel, std::string_view objetivo) {
  const bool propio = objetivo.size() >= 5 && objetivo.starts_with("tolva");
  switch (nivel) {
    case Nivel::Error:
    case Nivel::Warn: return true;
    case Nivel::Info: return propio;
    case Nivel::Debug: return false;
  }
  return false;
}

std::optional<std::string> texto_de_mensaje(Nivel nivel, std::string_view objetivo,
                                            std::string_view mensaje) {
  if (!esta_habilitado(nivel, objetivo)) return std::nullopt;
  const char* nombre = nivel == Nivel::Error ? "ERROR" : nivel == Nivel::Warn ? "WARN" : "INFO";
  return fmt::format("{} {}: {}", nombre, objetivo, mensaje);
}

void registrar_registro_ayudante() {
  static std::once_flag una;
  std::call_once(una, [] {
    nucleo::registro::instalar_sumidero(
        [](Nivel nivel, std::string_view objetivo, std::string_view mensaje) {
          if (auto t = texto_de_mensaje(nivel, objetivo, mensaje)) escribir_registro_ayudante(*t);
        });
  });
}

}  // namespace ayudante
