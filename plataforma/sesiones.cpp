#include "plataforma/sesiones.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "plataforma/hilos.h"

namespace plataforma {

namespace {

struct LiberaC {
  void operator()(char* p) const { std::free(p); }
};
using TextoC = std::unique_ptr<char, LiberaC>;

std::string leer_todo(const std::string& ruta) {
  Descriptor d(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!d) return {};
  std::string r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(d.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// One variable of a process's environment; nothing when it has none.
std::optional<std::string> variable_de_proceso(const std::string& environ, std::string_view nombre) {
  std::size_t i = 0;
  while (i < environ.size()) {
    std::size_t fin = environ.find('\0', i);
    if (fin == std::string::npos) fin = environ.size();
    std::string_view e(environ.data() + i, fin - i);
    if (e.size() > nombre.size() && e.starts_with(nombre) && e[nombre.size()] == '=')
      return std::string(e.substr(nombre.size() + 1));
    i = fin + 1;
  }
  return std::nullopt;
}

// A regular file of the user, not a link: the helper reads it as root, so a path that a
// user could point anywhere else is not taken.
bool es_archivo_de(const std::string& ruta, uid_t uid) {
  struct stat st {};
  return !ruta.empty() && ruta.front() == '/' && ::lstat(ruta.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == uid;
}

// The X authority file of a session: from the environment of the session's own processes
// (best one that shows the session's display), then of the user's processes on that display,
// then the user's ~/.Xauthority.
std::string buscar_xauthority(const std::string& sesion, uid_t uid, const std::string& display) {
  std::string mejor;
  int rango_mejor = 3;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* fin = nullptr;
      const long pid = std::strtol(e->d_name, &fin, 10);
      if (pid <= 0 || *fin != '\0') continue;
      const std::string carpeta = fmt::format("/proc/{}", pid);
      struct stat st {};
      if (::stat(carpeta.c_str(), &st) != 0 || st.st_uid != uid) continue;
      char* s = nullptr;
      const bool en_sesion = sd_pid_get_session(static_cast<pid_t>(pid), &s) >= 0 && s &&
                             sesion == s;
      std::free(s);
      const std::string entorno = leer_todo(carpeta + "/environ");
      auto xa = variable_de_proceso(entorno, "XAUTHORITY");
      if (!xa || !es_archivo_de(*xa, uid)) continue;
      const bool mismo_display = !display.empty() &&
                                 variable_de_proceso(entorno, "DISPLAY") == display;
      const int rango = en_sesion ? (mismo_display ? 0 : 1) : (mismo_display ? 2 : 3);
      if (rango < rango_mejor) {
        rango_mejor = rango;
        mejor = *xa;
      }
    }
    ::closedir(d);
  }
  if (!mejor.empty()) return mejor;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    std::string propio = std::string(res->pw_dir) + "/.Xauthority";
    if (es_archivo_de(propio, uid)) return propio;
  }
  return {};
}

}  // namespace

std::optional<std::string> sesion_de_consola() {
  char* s = nullptr;
  if (sd_seat_get_active("seat0", &s, nullptr) < 0 || s == nullptr) return std::nullopt;
  TextoC libre(s);
  if (*s == '\0') return std::nullopt;
  return std::string(s);
}

std::optional<uid_t> uid_de_sesion(const std::string& sesion) {
  uid_t uid = 0;
  if (sd_session_get_uid(sesion.c_str(), &uid) < 0) return std::nullopt;
  return uid;
}

std::optional<uid_t> usuario_de_sesion(const std::string& sesion) {
  char* clase = nullptr;
  const int r = sd_session_get_class(sesion.c_str(), &clase);
  TextoC libre(clase);
  if (r < 0 || clase == nullptr || std::string_view(clase) != "user") return std::nullopt;
  return uid_de_sesion(sesion);
}

std::expected<std::optional<std::string>, int> sesion_de_proceso(pid_t pid) {
  char* s = nullptr;
  const int r = sd_pid_get_session(pid, &s);
  TextoC libre(s);
  if (r == -ENODATA || r == -ENXIO) return std::optional<std::string>{};
  if (r < 0) return std::unexpected(-r);
  if (s == nullptr) return std::unexpected(EIO);
  return std::optional<std::string>(s);
}

std::expected<EntornoSesion, std::string> entorno_de_sesion(const std::string& sesion) {
  EntornoSesion e;
  if (int r = sd_session_get_uid(sesion.c_str(), &e.uid); r < 0)
    return std::unexpected(fmt::format("sd_session_get_uid, error {}", -r));
  char* display = nullptr;
  if (sd_session_get_display(sesion.c_str(), &display) >= 0 && display) e.display = display;
  std::free(display);
  e.xauthority = buscar_xauthority(sesion, e.uid, e.display);
  const std::string runtime = fmt::format("/run/user/{}", e.uid);
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == e.uid)
    e.xdg_runtime_dir = runtime;
  return e;
}

std::expected<void, std::string> bloquear_sesion(const std::string& sesion,
                                                 std::chrono::milliseconds espera) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0)
    return std::unexpected(fmt::format("sin bus del sistema: {}", std::strerror(-r)));
  sd_bus_message* pedido = nullptr;
  sd_bus_message* respuesta = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &pedido, "org.freedesktop.login1",
                                         "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "LockSession");
  if (r >= 0) r = sd_bus_message_append(pedido, "s", sesion.c_str());
  if (r >= 0)
    r = sd_bus_call(bus, pedido, static_cast<uint64_t>(espera.count()) * 1000, &error, &respuesta);
  std::string texto;
  if (r < 0)
    texto = error.message ? fmt::format("{}", error.message) : std::string(std::strerror(-r));
  sd_bus_error_free(&error);
  sd_bus_message_unref(respuesta);
  sd_bus_message_unref(pedido);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return std::unexpected(texto);
  return {};
}

VigiaSesiones::VigiaSesiones(std::function<void()> al_cambiar)
    : despertador_(::eventfd(0, EFD_CLOEXEC)) {
  sd_login_monitor* monitor = nullptr;
  if (!despertador_ || sd_login_monitor_new("seat", &monitor) < 0) return;
  hilo_ = lanzar_hilo("tolva-sesiones", [this, monitor, al_cambiar = std::move(al_cambiar)] {
    for (;;) {
      pollfd p[2] = {{sd_login_monitor_get_fd(monitor),
                      static_cast<short>(sd_login_monitor_get_events(monitor)), 0},
                     {despertador_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      if (p[0].revents != 0) {
        sd_login_monitor_flush(monitor);
        al_cambiar();
      }
    }
    sd_login_monitor_unref(monitor);
  });
}

VigiaSesiones::~VigiaSesiones() {
  if (!hilo_.joinable()) return;
  const uint64_t uno = 1;
  [[maybe_unused]] auto n = ::write(despertador_.get(), &uno, sizeof uno);
  hilo_.join();
}

}  // namespace plataforma
