#pragma once
// The sessions of people at this machine, as logind knows them (sd-login reads its state
// under /run/systemd). The console session is the active session of seat0.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "plataforma/descriptor.h"

namespace plataforma {

// The active session of seat0; nothing when no session is at the console.
std::optional<std::string> sesion_de_consola();

std::optional<uid_t> uid_de_sesion(const std::string& sesion);
// The person signed in to the session: its uid while it is a user's session, nothing for a
// greeter or a lock screen, or a session logind does not know (it ended).
std::optional<uid_t> usuario_de_sesion(const std::string& sesion);

// The session a process belongs to. A process outside every session (started by a service
// manager, or on a machine without logind) gives an empty optional; a process that cannot be
// looked up gives the errno.
std::expected<std::optional<std::string>, int> sesion_de_proceso(pid_t pid);

// What a program started for a session needs to reach that session's display. Empty texts are
// values the session does not have.
struct EntornoSesion {
  uid_t uid = 0;
  std::string display;
  std::string xauthority;
  std::string xdg_runtime_dir;
};

// The error is a text for the log ("sd_session_get_uid, error 2").
std::expected<EntornoSesion, std::string> entorno_de_sesion(const std::string& sesion);

// Locks the session through logind, which is what Ctrl+Alt+Del asks for here: the screen
// locker, or the greeter, comes to the front. The error is a text for the log.
std::expected<void, std::string> bloquear_sesion(const std::string& sesion,
                                                 std::chrono::milliseconds espera);

// Calls `al_cambiar` on a thread of its own ("tolva-sesiones") each time logind's seat state
// changes (sign-in, sign-out, a switch of user). Where logind's state cannot be watched it
// watches nothing, and `vigila` is false.
class VigiaSesiones {
 public:
  explicit VigiaSesiones(std::function<void()> al_cambiar);
  ~VigiaSesiones();
  VigiaSesiones(const VigiaSesiones&) = delete;
  VigiaSesiones& operator=(const VigiaSesiones&) = delete;

  bool vigila() const { return hilo_.joinable(); }

 private:
  Descriptor despertador_;
  std::thread hilo_;
};

}  // namespace plataforma
