#include "app/despacho/sistema.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "nucleo/protocolo.h"
#include "plataforma/carpetas.h"
#include "plataforma/descriptor.h"

namespace app::despacho {

namespace fs = std::filesystem;
using plataforma::Descriptor;

namespace {

// The program's file: as given when it holds a '/', else the first executable of that name
// on PATH.
std::optional<std::string> buscar_programa(const std::string& programa) {
  if (programa.find('/') != std::string::npos) return programa;
  const char* path = std::getenv("PATH");
  std::string_view resto = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto dos_puntos = resto.find(':');
    fs::path carpeta(resto.substr(0, dos_puntos));
    if (carpeta.empty()) carpeta = ".";
    const std::string ruta = (carpeta / programa).native();
    if (::access(ruta.c_str(), X_OK) == 0) return ruta;
    if (dos_puntos == std::string_view::npos) return std::nullopt;
    resto.remove_prefix(dos_puntos + 1);
  }
}

// Everything fork's children need, made before the fork: only async-signal-safe calls run
// in the child.
struct Lanzamiento {
  std::string ruta;
  std::vector<std::string> argumentos;
  std::vector<char*> argv;
  void preparar() {
    argv.clear();
    for (auto& a : argumentos) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

// In the child: standard input from /dev/null, default signal mask, then the program. An
// exec that fails writes its errno on `aviso`.
[[noreturn]] void ejecutar_hijo(const Lanzamiento& l, int nulo, int aviso) {
  sigset_t todo;
  sigemptyset(&todo);
  sigprocmask(SIG_SETMASK, &todo, nullptr);
  if (nulo >= 0) ::dup2(nulo, STDIN_FILENO);
  ::execv(l.ruta.c_str(), l.argv.data());
  const int e = errno;
  (void)!::write(aviso, &e, sizeof e);
  ::_exit(127);
}

// 0 when the exec happened, else its errno.
int leer_aviso(int fd) {
  int e = 0;
  ssize_t n;
  do {
    n = ::read(fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

// Starts the program as a child; its pid, or the error number of a start that did not happen.
std::expected<pid_t, int> lanzar_hijo(Lanzamiento& l) {
  l.preparar();
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return std::unexpected(errno);
  Descriptor leer(tubo[0]), escribir(tubo[1]);
  Descriptor nulo(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) ejecutar_hijo(l, nulo.get(), escribir.get());
  escribir.cerrar();
  if (int e = leer_aviso(leer.get()); e != 0) {
    int estado;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(e);
  }
  return pid;
}

std::string comm_de(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/comm", pid));
  std::string t;
  std::getline(f, t);
  return t;
}

}  // namespace

bool lanzar_suelto(const std::string& programa, const std::vector<std::string>& argumentos) {
  auto ruta = buscar_programa(programa);
  if (!ruta) return false;
  Lanzamiento l{*ruta, {programa}, {}};
  l.argumentos.insert(l.argumentos.end(), argumentos.begin(), argumentos.end());
  l.preparar();
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return false;
  Descriptor leer(tubo[0]), escribir(tubo[1]);
  Descriptor nulo(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A child that starts the program as its own child and ends at once: the program is then
  // nobody's to wait for.
  const pid_t medio = ::fork();
  if (medio < 0) return false;
  if (medio == 0) {
    ::setsid();
    const pid_t nieto = ::fork();
    if (nieto == 0) ejecutar_hijo(l, nulo.get(), escribir.get());
    if (nieto < 0) {
      const int e = errno;
      (void)!::write(escribir.get(), &e, sizeof e);
    }
    ::_exit(0);
  }
  escribir.cerrar();
  int estado;
  while (::waitpid(medio, &estado, 0) < 0 && errno == EINTR) {
  }
  return leer_aviso(leer.get()) == 0;
}

std::string uri_de_archivo(const fs::path& ruta) {
  std::string r = "file://";
  for (unsigned char ch : ruta.native()) {
    const bool libre = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
    if (libre) {
      r += static_cast<char>(ch);
    } else {
      r += fmt::format("%{:02X}", ch);
    }
  }
  return r;
}

// ---------------------------------------------------------------- SistemaLinux

void SistemaLinux::abrir_direccion(const std::string& direccion) { (void)lanzar_suelto(o_.abridor, {direccion}); }

bool SistemaLinux::pedir_al_gestor(const char* metodo, const std::string& uri) {
  sd_bus* bus = nullptr;
  int r;
  if (o_.bus.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, o_.bus.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  bool hecho = false;
  if (r >= 0) {
    sd_bus_message* m = nullptr;
    sd_bus_message* respuesta = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", metodo);
    if (r >= 0) r = sd_bus_message_append(m, "ass", 1, uri.c_str(), "");
    if (r >= 0) {
      const auto espera = std::chrono::duration_cast<std::chrono::microseconds>(o_.espera_bus).count();
      r = sd_bus_call(bus, m, static_cast<std::uint64_t>(espera), &error, &respuesta);
      hecho = r >= 0;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(respuesta);
    sd_bus_message_unref(m);
  }
  sd_bus_flush_close_unref(bus);
  return hecho;
}

void SistemaLinux::mostrar(const fs::path& ruta, bool es_archivo) {
  if (pedir_al_gestor(es_archivo ? "ShowItems" : "ShowFolders", uri_de_archivo(ruta))) return;
  // Without a file manager on the bus the folder is all that is opened, never the file.
  const fs::path carpeta = es_archivo ? ruta.parent_path() : ruta;
  (void)lanzar_suelto(o_.abridor, {carpeta.native()});
}

Elevacion SistemaLinux::elevar(const fs::path& programa, const std::vector<std::string>& argumentos) {
  auto elevador = buscar_programa(o_.elevador);
  auto env = buscar_programa("env");
  if (!elevador || !env) return {Elevacion::Fin::Fallo, ENOENT};
  Lanzamiento l{*elevador, {o_.elevador, *env}, {}};
  // The elevated program starts with a clean environment: it is told where the display is.
  if (const char* d = std::getenv("DISPLAY"); d && *d) l.argumentos.push_back(fmt::format("DISPLAY={}", d));
  if (const char* x = std::getenv("XAUTHORITY"); x && *x) {
    l.argumentos.push_back(fmt::format("XAUTHORITY={}", x));
  } else if (auto casa = plataforma::carpeta_personal(); casa && fs::exists(*casa / ".Xauthority")) {
    l.argumentos.push_back(fmt::format("XAUTHORITY={}", (*casa / ".Xauthority").native()));
  }
  l.argumentos.push_back(programa.native());
  l.argumentos.insert(l.argumentos.end(), argumentos.begin(), argumentos.end());
  auto pid = lanzar_hijo(l);
  if (!pid) return {Elevacion::Fin::Fallo, pid.error()};
  // The kernel keeps 15 bytes of a program's name.
  const std::string nombre = programa.filename().native().substr(0, 15);
  while (true) {
    int estado = 0;
    const pid_t w = ::waitpid(*pid, &estado, WNOHANG);
    if (w == *pid) {
      if (WIFEXITED(estado)) {
        const int c = WEXITSTATUS(estado);
        if (c == 126) return {Elevacion::Fin::Negado, c};
        return {Elevacion::Fin::Fallo, c};
      }
      return {Elevacion::Fin::Fallo, 128 + (WIFSIGNALED(estado) ? WTERMSIG(estado) : 0)};
    }
    if (w < 0 && errno != EINTR) return {Elevacion::Fin::Fallo, errno};
    // Past the prompt the elevator becomes the program itself.
    if (comm_de(*pid) == nombre) return {Elevacion::Fin::Abierto, 0};
    std::this_thread::sleep_for(o_.paso_elevar);
  }
}

std::expected<fs::path, std::string> SistemaLinux::programa_propio() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

// ---------------------------------------------------------------- start at sign-in

namespace {

// An argument of Exec in double quotes, then the escapes every string value takes.
std::string citar_exec(std::string_view argumento) {
  std::string citado = "\"";
  for (char ch : argumento) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') citado += '\\';
    citado += ch;
  }
  citado += '"';
  std::string r;
  for (char ch : citado) {
    switch (ch) {
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      case '%': r += "%%"; break;
      default: r += ch;
    }
  }
  return r;
}

}  // namespace

std::optional<fs::path> ruta_inicio_sesion() {
  auto c = plataforma::carpeta_de_configuracion();
  if (!c) return std::nullopt;
  return *c / "autostart" / "brena-tolva.desktop";
}

std::string texto_inicio_sesion(const fs::path& programa) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brena Tolva\n"
      "Exec={} {}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      citar_exec(programa.native()), ARGUMENTO_AL_INICIAR);
}

std::expected<void, std::string> InicioSesion::activar() {
  if (!nucleo::protocolo::es_utf8(programa_.native())) {
    return std::unexpected(fmt::format("el nombre de «{}» no es UTF-8", programa_.native()));
  }
  std::error_code ec;
  fs::create_directories(entrada_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path temporal = entrada_.native() + ".nuevo";
  {
    std::ofstream f(temporal, std::ios::binary | std::ios::trunc);
    f << texto_inicio_sesion(programa_);
    f.flush();
    if (!f) {
      fs::remove(temporal, ec);
      return std::unexpected(fmt::format("no se pudo escribir {}", temporal.native()));
    }
  }
  fs::rename(temporal, entrada_, ec);
  if (ec) {
    std::error_code otro;
    fs::remove(temporal, otro);
    return std::unexpected(ec.message());
  }
  return {};
}

std::expected<void, std::string> InicioSesion::desactivar() {
  std::error_code ec;
  fs::remove(entrada_, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool InicioSesion::activo() const {
  std::error_code ec;
  return fs::is_regular_file(entrada_, ec);
}

}  // namespace app::despacho
