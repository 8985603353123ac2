#pragma once
// The signed-in person's folders as the XDG base-directory rules and the user-dirs file name
// them: home, configuration, data, cache and Downloads.

#include <filesystem>
#include <optional>
#include <string_view>

namespace plataforma {

// HOME, else the home folder of the account; none when neither names one.
std::optional<std::filesystem::path> carpeta_personal();
// The XDG variable when it holds an absolute path, else `respaldo` under the home folder:
// XDG_CONFIG_HOME (.config), XDG_DATA_HOME (.local/share), XDG_CACHE_HOME (.cache).
std::optional<std::filesystem::path> carpeta_xdg(const char* variable, std::string_view respaldo);
std::optional<std::filesystem::path> carpeta_configuracion();
std::optional<std::filesystem::path> carpeta_datos();
std::optional<std::filesystem::path> carpeta_cache();

// XDG_DOWNLOAD_DIR as user-dirs.dirs in the configuration folder gives it ("$HOME/..." or an
// absolute path, in double quotes), else Downloads in the home folder. A value that names
// the home folder itself counts as none, as the user-dirs rules have it.
std::filesystem::path carpeta_descargas(const std::filesystem::path& personal,
                                        const std::filesystem::path& configuracion);
// The same for the calling process' person; none without a home folder.
std::optional<std::filesystem::path> carpeta_descargas();

}  // namespace plataforma
