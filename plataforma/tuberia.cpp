#include "plataforma/tuberia.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "plataforma/carpetas.h"
#include "plataforma/texto.h"

namespace plataforma {

namespace fs = std::filesystem;

namespace {

constexpr int COLA = 16;

timeval a_timeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

void poner_plazos(int fd, std::chrono::milliseconds espera) {
  const timeval tv = a_timeval(espera);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<sockaddr_un> direccion(const fs::path& ruta) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = ruta.string();
  if (s.empty() || s.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, s.data(), s.size());
  return a;
}

// Linux 6.5 and later; older kernels refuse the option.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

Descriptor pidfd_de(int fd) {
  int pidfd = -1;
  socklen_t largo = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &largo) != 0) return Descriptor();
  return Descriptor(pidfd);
}

std::optional<Par> par_de(int fd) {
  ucred c{};
  socklen_t largo = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &largo) != 0) return std::nullopt;
  return Par{c.pid, c.uid};
}

}  // namespace

std::optional<std::string> ConexionTuberia::leer(std::size_t maximo) {
  std::string buf(maximo, '\0');
  ssize_t n;
  do {
    // With MSG_TRUNC the result is the message's whole length, so a longer one is seen.
    n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) > maximo) return std::nullopt;
  // A message of no bytes and the client's end look alike; only the first leaves it connected.
  if (n == 0 && !sigue_conectado()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool ConexionTuberia::responder(std::string_view respuesta) {
  ssize_t n;
  do {
    n = ::send(fd_.get(), respuesta.data(), respuesta.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(respuesta.size());
}

bool ConexionTuberia::sigue_conectado() const {
  pollfd p{fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

std::expected<EscuchaTuberia, FalloEscucha> EscuchaTuberia::crear(const fs::path& ruta) {
  using Paso = FalloEscucha::Paso;
  auto carpeta = abrir_carpeta_propia(ruta.parent_path(), mode_t{0755});
  if (!carpeta) return std::unexpected(FalloEscucha{Paso::Carpeta, carpeta.error()});
  const std::string nombre = ruta.filename().string();
  // Bound and listening under a name of its own first: clients find the real name only once
  // connections are taken, never a socket that still refuses them.
  const std::string provisional = nombre + ".nuevo";
  auto dir = direccion(ruta.parent_path() / provisional);
  if (!dir) return std::unexpected(FalloEscucha{Paso::Socket, ENAMETOOLONG});

  EscuchaTuberia e;
  // The name is ours while we hold this lock; a socket file left without it is stale.
  const std::string nombre_cerrojo = ruta.filename().string() + ".cerrojo";
  e.cerrojo_ = Descriptor(::openat(carpeta->get(), nombre_cerrojo.c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!e.cerrojo_) return std::unexpected(FalloEscucha{Paso::Socket, errno});
  if (::flock(e.cerrojo_.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(FalloEscucha{Paso::Socket, errno == EWOULDBLOCK ? EADDRINUSE : errno});
  ::unlinkat(carpeta->get(), provisional.c_str(), 0);

  e.fd_ = Descriptor(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!e.fd_) return std::unexpected(FalloEscucha{Paso::Socket, errno});
  if (::bind(e.fd_.get(), reinterpret_cast<const sockaddr*>(&*dir), sizeof *dir) != 0)
    return std::unexpected(FalloEscucha{Paso::Socket, errno});
  // Every local user may connect; nobody can before listen().
  if (::fchmodat(carpeta->get(), provisional.c_str(), 0666, 0) != 0)
    return std::unexpected(FalloEscucha{Paso::Socket, errno});
  if (::listen(e.fd_.get(), COLA) != 0) return std::unexpected(FalloEscucha{Paso::Socket, errno});
  // Takes the place of a socket file a server that died left behind, in one step.
  if (::renameat(carpeta->get(), provisional.c_str(), carpeta->get(), nombre.c_str()) != 0)
    return std::unexpected(FalloEscucha{Paso::Socket, errno});
  e.despertador_ = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!e.despertador_) return std::unexpected(FalloEscucha{Paso::Socket, errno});
  e.nombre_ = nombre;
  e.carpeta_ = std::move(*carpeta);
  return e;
}

EscuchaTuberia::~EscuchaTuberia() {
  if (carpeta_ && fd_) ::unlinkat(carpeta_.get(), nombre_.c_str(), 0);
}

std::expected<ConexionTuberia, int> EscuchaTuberia::aceptar(std::chrono::milliseconds espera) {
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {despertador_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (p[1].revents != 0) return std::unexpected(ECANCELED);
    if (p[0].revents == 0) continue;
    Descriptor c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      // A client that gave up while queued is no failure of ours.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return std::unexpected(errno);
    }
    poner_plazos(c.get(), espera);
    auto par = par_de(c.get());
    if (!par) continue;
    auto pidfd = pidfd_de(c.get());
    return ConexionTuberia(std::move(c), *par, std::move(pidfd));
  }
}

void EscuchaTuberia::cerrar() {
  const uint64_t uno = 1;
  [[maybe_unused]] auto n = ::write(despertador_.get(), &uno, sizeof uno);
}

std::expected<std::string, FalloConsulta> consultar(
    const fs::path& ruta, std::string_view pedido, std::size_t maximo,
    std::chrono::milliseconds espera, std::optional<std::chrono::milliseconds> espera_conexion) {
  auto dir = direccion(ruta);
  if (!dir) return std::unexpected(FalloConsulta::SinServidor);
  Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(FalloConsulta::SinServidor);
  poner_plazos(fd.get(), espera_conexion.value_or(espera));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*dir), sizeof *dir);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EAGAIN) return std::unexpected(FalloConsulta::Ocupada);
    return std::unexpected(FalloConsulta::SinServidor);
  }
  if (espera_conexion) poner_plazos(fd.get(), espera);
  auto par = par_de(fd.get());
  if (!par || par->uid != 0) return std::unexpected(FalloConsulta::ServidorAjeno);
  ssize_t n;
  do {
    n = ::send(fd.get(), pedido.data(), pedido.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FalloConsulta::SinRespuesta);
  std::string buf(maximo, '\0');
  do {
    n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::unexpected(FalloConsulta::SinRespuesta);
  buf.resize(static_cast<std::size_t>(n));
  return utf8_con_reemplazo(buf);
}

}  // namespace plataforma
