#pragma once
// ayudante.log: one line per event, "HH:MM:SS text" with the UTC time of day, in the service's
// log folder. The helper writes its own lines directly; the log records of the libraries it
// links come through the session library's sink as "LEVEL target: message".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nucleo/registro.h"

namespace ayudante {

inline constexpr const char* ARCHIVO_REGISTRO = "ayudante.log";

// The line as it is written, LF included, for `segundos` since 1970 (0 before that).
std::string linea_de_registro(std::int64_t segundos, std::string_view texto);

// Appends one line to ayudante.log in `carpeta`, or beside the program without one (the
// service's own folder, where the service keeps its log then). Never in a folder others can
// write to: such a line is lost, like every line that cannot be written.
void escribir_registro_en(const std::optional<std::filesystem::path>& carpeta,
                          std::string_view texto);
// The same in the service's log folder as the environment names it.
void escribir_registro_ayudante(std::string_view texto);

// The product's own modules (targets of five bytes or more beginning "tolva") are written
// down to Info, the libraries' only at Error and Warn; Debug never.
bool esta_habilitado(nucleo::registro::Nivel nivel, std::string_view objetivo);
// "LEVEL target: message", or nothing when the level rule says no.
std::optional<std::string> texto_de_mensaje(nucleo::registro::Nivel nivel,
                                            std::string_view objetivo, std::string_view mensaje);

// Installs the sink that writes library records to ayudante.log. Once per process: a later
// caller waits until the first has finished and changes nothing.
void registrar_registro_ayudante();

}  // namespace ayudante
