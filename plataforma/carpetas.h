#pragma once
// The service's places on disk and the one safe way to open a folder that holds root's files.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "plataforma/descriptor.h"

namespace plataforma {

// Where the service and its helper keep their files. Each place has a fixed product value and
// can be replaced by an environment variable (the tests, `--primer-plano`); a variable set to
// an empty text leaves that place without a value, as a machine without a data folder.
struct CarpetasServicio {
  std::optional<std::filesystem::path> datos;      // credencial.bin and the machine key
  std::optional<std::filesystem::path> registros;  // servicio.log, ayudante.log
  std::filesystem::path tuberia;                   // the service's local socket
};

inline constexpr const char* VARIABLE_DATOS = "TOLVA_CARPETA_DATOS";
inline constexpr const char* VARIABLE_REGISTROS = "TOLVA_CARPETA_REGISTROS";
// The folder of the socket; the socket itself is the file "tuberia" in it.
inline constexpr const char* VARIABLE_TUBERIA = "TOLVA_CARPETA_TUBERIA";

inline constexpr const char* CARPETA_DATOS = "/var/lib/brena-tolva";
inline constexpr const char* CARPETA_REGISTROS = "/var/log/brena-tolva";
inline constexpr const char* CARPETA_TUBERIA = "/run/brena-tolva";
inline constexpr const char* NOMBRE_TUBERIA = "tuberia";

CarpetasServicio carpetas_del_servicio();

// The folder of the running program, from /proc/self/exe.
std::optional<std::filesystem::path> carpeta_del_ejecutable();

// The user's personal folder: $HOME when set, else the password database's; none without
// either.
std::optional<std::filesystem::path> carpeta_personal();
// $XDG_CONFIG_HOME when it is an absolute path, else .config in the personal folder.
std::optional<std::filesystem::path> carpeta_de_configuracion();
// The Downloads folder of the user whose personal and configuration folders are given: the
// XDG_DOWNLOAD_DIR of user-dirs.dirs ("$HOME/..." or an absolute path, the personal folder
// itself meaning none), else Downloads in the personal folder.
std::filesystem::path carpeta_de_descargas(const std::filesystem::path& casa,
                                           const std::filesystem::path& configuracion);

// Opens a folder that nobody but this process's user can change: owned by the effective
// user, not writable by group or others, and never reached through a symbolic link at its
// last step. With `crear`, a missing folder is made with that mode (missing parents 0755).
// The error is an errno value; EPERM for a folder of another owner or open to writing.
std::expected<Descriptor, int> abrir_carpeta_propia(const std::filesystem::path& ruta,
                                                    std::optional<mode_t> crear);

}  // namespace plataforma
