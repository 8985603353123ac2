#pragma once
// servicio.log: one line per event, "YYYY-MM-DD HH:MM:SS text", local time. Every failure
// drops the line; logging never makes its caller fail.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace servicio {

inline constexpr const char* ARCHIVO_REGISTRO = "servicio.log";

class Registro {
 public:
  // The lines go to `carpeta`, made when missing; without one, beside the program's own
  // executable. A folder that another user could write to gets no line.
  explicit Registro(std::optional<std::filesystem::path> carpeta);

  // Appends one line in one write, so lines of several threads never mix. A text with line
  // ends inside makes several lines.
  void escribir(std::string_view texto) const;

 private:
  std::optional<std::filesystem::path> carpeta_;
};

// The line as it is written, LF included.
std::string linea_de_registro(const std::tm& hora, std::string_view texto);

}  // namespace servicio
