#pragma once
// The signed-in person's folders as the XDG base-directory rules name them: configuration,
// data, cache and Downloads. The home folder and the user-dirs file are read as in
// plataforma/carpetas.h.

#include <filesystem>
#include <optional>
#include <string_view>

#include "plataforma/carpetas.h"

namespace plataforma {

// The XDG variable when it holds an absolute path, else `respaldo` under the home folder:
// XDG_CONFIG_HOME (.config), XDG_DATA_HOME (.local/share), XDG_CACHE_HOME (.cache).
std::optional<std::filesystem::path> carpeta_xdg(const char* variable, std::string_view respaldo);
std::optional<std::filesystem::path> carpeta_configuracion();
std::optional<std::filesystem::path> carpeta_datos();
std::optional<std::filesystem::path> carpeta_cache();

// The calling process' person's Downloads folder (carpeta_de_descargas); none without a home
// folder.
std::optional<std::filesystem::path> carpeta_descargas();

}  // namespace plataforma
