#pragma once
// Acting as the person signed in to the session, while the helper runs as root: the calling
// thread's file identity (fsuid, fsgid and supplementary groups) switched to the user's around
// one piece of file work, so files are the user's and only the user's permissions apply. The
// switch is per thread (raw system calls; glibc's wrappers would change every thread), and the
// rest of the helper keeps running as root meanwhile.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace ayudante {

// What the system knows of a user account: what a Windows user token gives the helper.
struct UsuarioSesion {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> grupos;  // supplementary groups, the primary one included
  std::filesystem::path casa;  // the home folder, empty when the account has none
};

// The account of `uid`; nothing when the system has no such account.
std::optional<UsuarioSesion> cuenta_de(uid_t uid);

// Runs `accion` on the calling thread as `u`; false, without running it, when the switch could
// not be made. When switching back fails the process ends at once: the thread must not go on
// with the user's identity.
bool como_usuario(const UsuarioSesion& u, const std::function<void()>& accion);

// The download folder of user-dirs.dirs text (XDG_DOWNLOAD_DIR="$HOME/…" or "/…"; the last
// such line counts); nothing without one.
std::optional<std::filesystem::path> descargas_de_xdg(std::string_view texto,
                                                      const std::filesystem::path& casa);

}  // namespace ayudante
