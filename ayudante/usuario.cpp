#include "ayudante/usuario.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ayudante {

namespace fs = std::filesystem;

namespace {

// The calling thread's own credentials, not the process's: Linux keeps them per thread and
// only glibc's wrappers spread a change to every thread.
long fijar_fsuid(uid_t u) { return ::syscall(SYS_setfsuid, u); }
long fijar_fsgid(gid_t g) { return ::syscall(SYS_setfsgid, g); }
// An invalid id changes nothing and gives the current value.
uid_t fsuid_actual() { return static_cast<uid_t>(fijar_fsuid(static_cast<uid_t>(-1))); }
gid_t fsgid_actual() { return static_cast<gid_t>(fijar_fsgid(static_cast<gid_t>(-1))); }
bool fijar_grupos(const std::vector<gid_t>& g) {
  return ::syscall(SYS_setgroups, g.size(), g.data()) == 0;
}
std::optional<std::vector<gid_t>> grupos_actuales() {
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return std::nullopt;
  std::vector<gid_t> g(static_cast<std::size_t>(n));
  if (::syscall(SYS_getgroups, g.size(), g.data()) != n) return std::nullopt;
  return g;
}

// Back to the process's own identity; anything less ends the process.
void volver(const std::vector<gid_t>& grupos) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  fijar_fsuid(uid);
  fijar_fsgid(gid);
  const bool grupos_bien = fijar_grupos(grupos) && grupos_actuales() == grupos;
  if (fsuid_actual() != uid || fsgid_actual() != gid || !grupos_bien) std::abort();
}

}  // namespace

std::optional<UsuarioSesion> cuenta_de(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  int e;
  while ((e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (e != 0 || res == nullptr) return std::nullopt;
  UsuarioSesion u;
  u.uid = uid;
  u.gid = pw.pw_gid;
  if (pw.pw_dir && pw.pw_dir[0] == '/') u.casa = pw.pw_dir;
  int n = 32;
  std::vector<gid_t> grupos(static_cast<std::size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, grupos.data(), &n) < 0) {
    if (n <= static_cast<int>(grupos.size())) n = static_cast<int>(grupos.size()) * 2;
    grupos.resize(static_cast<std::size_t>(n));
  }
  grupos.resize(static_cast<std::size_t>(n));
  u.grupos = std::move(grupos);
  return u;
}

bool como_usuario(const UsuarioSesion& u, const std::function<void()>& accion) {
  auto propios = grupos_actuales();
  if (!propios) return false;
  // Groups first: once the fsuid is the user's, nothing else may change yet.
  if (!fijar_grupos(u.grupos)) return false;
  fijar_fsgid(u.gid);
  fijar_fsuid(u.uid);
  if (fsgid_actual() != u.gid || fsuid_actual() != u.uid) {
    volver(*propios);
    return false;
  }
  struct AlSalir {
    const std::vector<gid_t>& grupos;
    ~AlSalir() { volver(grupos); }
  } al_salir{*propios};
  accion();
  return true;
}

std::optional<fs::path> descargas_de_xdg(std::string_view texto, const fs::path& casa) {
  constexpr std::string_view CLAVE = "XDG_DOWNLOAD_DIR";
  std::optional<fs::path> hallada;
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fin = texto.find('\n', inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    std::string_view l = texto.substr(inicio, fin - inicio);
    inicio = fin + 1;
    auto saltar_blancos = [&] {
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    };
    saltar_blancos();
    if (!l.starts_with(CLAVE)) continue;
    l.remove_prefix(CLAVE.size());
    saltar_blancos();
    if (!l.starts_with('=')) continue;
    l.remove_prefix(1);
    saltar_blancos();
    if (!l.starts_with('"')) continue;
    l.remove_prefix(1);
    bool relativa = false;
    if (l.starts_with("$HOME")) {
      l.remove_prefix(5);
      if (!l.starts_with('/') && !l.starts_with('"')) continue;
      relativa = true;
    } else if (!l.starts_with('/')) {
      continue;
    }
    std::string valor;
    bool cerrada = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '"') {
        cerrada = true;
        break;
      }
      if (l[i] == '\\' && i + 1 < l.size()) ++i;
      valor.push_back(l[i]);
    }
    if (!cerrada) continue;
    if (!relativa) {
      hallada = fs::path(valor);
    } else {
      while (valor.starts_with('/')) valor.erase(0, 1);
      hallada = valor.empty() ? casa : casa / valor;
    }
  }
  return hallada;
}

}  // namespace ayudante
