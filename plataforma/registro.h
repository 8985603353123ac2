#pragma once
// The log files of the service and its helper: one line appended per write, in a folder only
// root can change, never anywhere others could plant a file or read the lines.

#include <filesystem>
#include <optional>
#include <string_view>

namespace plataforma {

// Appends `linea` (its line end included) to the file `nombre` in `carpeta`, made 0755 when
// missing; without a folder, in the running program's own folder, which is not made. A folder
// that is not this user's alone, or reached through a link, gets nothing. One write per line,
// so the lines of several threads or processes never mix. Every failure loses the line.
void anotar_en_registro(const std::optional<std::filesystem::path>& carpeta, const char* nombre,
                        std::string_view linea);

}  // namespace plataforma
