// Connection intake: socket settings, refusals, one session at a time, the accept loop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "nucleo/anfitrion.h"
#include "nucleo/canal.h"
#include "nucleo/registro.h"
#include "plataforma/hilos.h"

namespace nucleo::anfitrion {

namespace {

using registro::Nivel;
using reloj = std::chrono::steady_clock;

void registrar(Nivel n, std::string_view texto) { registro::escribir(n, OBJETIVO, texto); }

timeval a_timeval(std::chrono::microseconds d) {
  if (d.count() < 0) d = {};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

template <typename T>
Resultado<void> opcion(int fd, int nivel, int nombre, const T& valor) {
  if (::setsockopt(fd, nivel, nombre, &valor, sizeof valor) != 0) {
    return std::unexpected(error_de_sistema());
  }
  return {};
}

Resultado<void> bloqueante(int fd) {
  const int banderas = ::fcntl(fd, F_GETFL);
  if (banderas < 0 || ::fcntl(fd, F_SETFL, banderas & ~O_NONBLOCK) != 0) {
    return std::unexpected(error_de_sistema());
  }
  return {};
}

// Starts a thread that the host keeps in its session list until it has finished.
Resultado<void> lanzar_en_lista(Anfitrion& a, std::string nombre, std::function<void()> cuerpo) {
  auto terminado = std::make_shared<std::atomic<bool>>(false);
  std::thread hilo;
  try {
    hilo = plataforma::lanzar_hilo(std::move(nombre), [cuerpo = std::move(cuerpo), terminado] {
      cuerpo();
      terminado->store(true);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(ErrorNucleo::red(e.code()));
  }
  std::lock_guard l(a.m_sesiones);
  std::erase_if(a.sesiones, [](HiloSesion& h) {
    if (!h.terminado->load()) return false;
    h.hilo.join();  // it has finished: this does not wait
    return true;
  });
  a.sesiones.push_back({std::move(hilo), std::move(terminado)});
  return {};
}

}  // namespace

Resultado<void> preparar_socket(int fd, const Tiempos& t) {
  if (auto r = bloqueante(fd); !r) return r;
  if (auto r = opcion(fd, IPPROTO_TCP, TCP_NODELAY, 1); !r) return r;
  if (auto r = opcion(fd, SOL_SOCKET, SO_RCVTIMEO, a_timeval(t.espera_lectura)); !r) return r;
  // A viewer that vanishes without closing: probes while idle, and a bound on sends and on
  // data left unacknowledged, so the session ends and the host is free again.
  if (auto r = opcion(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = opcion(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(t.keepalive_inactivo.count()));
      !r) {
    return r;
  }
  if (auto r = opcion(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                      static_cast<int>(t.keepalive_intervalo.count()));
      !r) {
    return r;
  }
  if (auto r = opcion(fd, IPPROTO_TCP, TCP_KEEPCNT, t.keepalive_sondeos); !r) return r;
  if (auto r = opcion(fd, SOL_SOCKET, SO_SNDTIMEO, a_timeval(t.espera_envio)); !r) return r;
  const auto sin_acuse = t.keepalive_inactivo + t.keepalive_intervalo * t.keepalive_sondeos;
  return opcion(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                static_cast<unsigned>(std::chrono::milliseconds(sin_acuse).count()));
}

std::string direccion_de(int fd) {
  sockaddr_storage ss{};
  socklen_t largo = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &largo) != 0) return "?";
  char texto[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, texto, sizeof texto);
    return fmt::format("{}:{}", texto, ntohs(v4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, texto, sizeof texto);
    return fmt::format("[{}]:{}", texto, ntohs(v6->sin6_port));
  }
  return "?";
}

void rechazar_visor(Socket socket, std::string_view motivo, const Tiempos& t) {
  const int fd = socket.get();
  (void)bloqueante(fd);
  if (auto c = canal::crear_canal(fd)) {
    (void)canal::enviar_mensaje(c->escritor, protocolo::Rechazo{std::string(motivo)});
  }
  ::shutdown(fd, SHUT_WR);
  // Closing with unread data would reset the connection and could destroy the refusal
  // before the viewer reads it; drain a bounded amount first.
  const auto limite = reloj::now() + t.rechazo_total;
  std::size_t leido = 0;
  char trozo[8192];
  while (leido < t.rechazo_bytes) {
    const auto queda = std::chrono::duration_cast<std::chrono::microseconds>(limite - reloj::now());
    if (queda.count() <= 0) break;
    (void)opcion(fd, SOL_SOCKET, SO_RCVTIMEO,
                 a_timeval(std::min<std::chrono::microseconds>(queda, t.rechazo_lectura)));
    const ssize_t n = ::recv(fd, trozo, std::min(sizeof trozo, t.rechazo_bytes - leido), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    leido += static_cast<std::size_t>(n);
  }
}

namespace {

// Refuses as busy on a thread of its own (the drain may take a while, never on the caller's
// thread); past the cap of drains at once the connection is closed at once instead.
void rechazar_ocupado(Anfitrion& a, Socket socket) {
  if (a.rechazos.fetch_add(1) >= RECHAZOS_A_LA_VEZ) {
    a.rechazos.fetch_sub(1);
    return;
  }
  auto caja = std::make_shared<Socket>(std::move(socket));
  const Tiempos t = a.tiempos;
  auto r = lanzar_en_lista(a, "tolva-rechazo", [caja, t, &a] {
    rechazar_visor(std::move(*caja), texto::OCUPADO, t);
    a.rechazos.fetch_sub(1);
  });
  if (!r) {
    a.rechazos.fetch_sub(1);
    registrar(Nivel::Error, fmt::format("no se pudo abrir el hilo de la sesión: {}",
                                        r.error().mostrar()));
  }
}

}  // namespace

void aceptar_sesion(const std::shared_ptr<Anfitrion>& anfitrion, Socket socket,
                    std::string direccion, bool desatendido, std::optional<std::string> boleto) {
  Anfitrion& a = *anfitrion;
  if (a.detenido.load()) return;
  if (a.ocupado.load()) return rechazar_ocupado(a, std::move(socket));
  if (a.admisiones.fetch_add(1) >= ADMISIONES_A_LA_VEZ) {
    a.admisiones.fetch_sub(1);
    return rechazar_ocupado(a, std::move(socket));
  }
  auto caja = std::make_shared<Socket>(std::move(socket));
  auto r = lanzar_en_lista(
      a, "tolva-sesion",
      [caja, direccion = std::move(direccion), desatendido, boleto = std::move(boleto),
       host = anfitrion]() mutable {
        servir_sesion(std::move(*caja), std::move(direccion), desatendido, std::move(boleto),
                      std::move(host));
      });
  if (!r) {
    a.admisiones.fetch_sub(1);
    registrar(Nivel::Error,
              fmt::format("no se pudo abrir el hilo de la sesión: {}", r.error().mostrar()));
  }
}

void aceptar_conexiones_locales(Socket escucha, std::shared_ptr<Anfitrion> anfitrion) {
  while (!anfitrion->detenido.load()) {
    sockaddr_storage ss{};
    socklen_t largo = sizeof ss;
    const int fd = ::accept4(escucha.get(), reinterpret_cast<sockaddr*>(&ss), &largo, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s(fd);
      std::string direccion = direccion_de(fd);
      aceptar_sesion(anfitrion, std::move(s), std::move(direccion), false, std::nullopt);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      registrar(Nivel::Warn, fmt::format("conexión que no se pudo aceptar: {}",
                                         std::error_code(errno, std::system_category()).message()));
    }
    std::this_thread::sleep_for(anfitrion->tiempos.sondeo_aceptar);
  }
  escucha = Socket();
  anfitrion.reset();
}

}  // namespace nucleo::anfitrion
