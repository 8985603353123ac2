#include "encuentro/cliente/llamada.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>

#include "encuentro/cliente/peticiones.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace encuentro::cliente {

namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view UNIDOS = "UNIDOS";

ErrorEncuentro error_de_sistema(int e) {
  return ErrorEncuentro::red(std::error_code(e, std::system_category()));
}

bool sin_retardo(int fd) {
  const int uno = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno) == 0;
}

}  // namespace

std::optional<bool> directa_de(std::string_view linea, std::string_view servidor) {
  if (linea != "UNIDOS DIRECTO") return std::nullopt;
  return servidor_remoto(servidor);
}

ResultadoEncuentro<FlujoLocal> tender_puente(std::shared_ptr<ConexionWs> ws,
                                             OpcionesDirecta opciones, AjustesRelevo ajustes) {
  boost::system::error_code ec;
  tcp::acceptor escucha(ws->tcp().get_executor());
  const tcp::endpoint donde(asio::ip::address_v4::loopback(), 0);
  escucha.open(donde.protocol(), ec);
  if (!ec) escucha.bind(donde, ec);
  if (!ec) escucha.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint escuchando;
  if (!ec) escuchando = escucha.local_endpoint(ec);
  if (ec) return std::unexpected(ErrorEncuentro::red(std::error_code(ec)));
  if (ajustes.al_escuchar) ajustes.al_escuchar(escuchando.port());

  // The session's end: blocking; the connection to our own listener completes at once.
  FlujoLocal propio(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!propio) return std::unexpected(error_de_sistema(errno));
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_port = htons(escuchando.port());
  destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(propio.get(), reinterpret_cast<const sockaddr*>(&destino), sizeof destino);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(error_de_sistema(errno));

  tcp::endpoint par;
  tcp::socket aceptado = escucha.accept(par, ec);
  if (ec) return std::unexpected(ErrorEncuentro::red(std::error_code(ec)));

  // Whoever connected first is the one accepted: it must be our own end.
  sockaddr_in mio{};
  socklen_t largo = sizeof mio;
  if (::getsockname(propio.get(), reinterpret_cast<sockaddr*>(&mio), &largo) != 0)
    return std::unexpected(error_de_sistema(errno));
  const tcp::endpoint propio_local(asio::ip::address_v4(ntohl(mio.sin_addr.s_addr)),
                                   ntohs(mio.sin_port));
  if (mio.sin_family != AF_INET || par != propio_local)
    return std::unexpected(ErrorEncuentro::protocolo(std::string(LOCAL_AJENA)));

  if (!sin_retardo(propio.get())) return std::unexpected(error_de_sistema(errno));
  aceptado.set_option(tcp::no_delay(true), ec);
  if (!ec) aceptado.non_blocking(true, ec);
  if (ec) return std::unexpected(ErrorEncuentro::red(std::error_code(ec)));

  lanzar_retransmision(std::move(ws), std::move(aceptado), std::move(opciones), std::move(ajustes));
  return propio;
}

asio::awaitable<ResultadoEncuentro<FlujoLocal>> atender_llamada(std::string servidor,
                                                               std::uint64_t llamada,
                                                               AjustesRelevo ajustes) {
  // Named locals only inside co_await: GCC 12 can destroy a temporary argument twice.
  std::string comando = fmt::format("ATENDER {}", llamada);
  std::string palabra(UNIDOS);
  auto r = co_await pedir_al_servidor(servidor, std::move(comando), std::move(palabra),
                                      ajustes.tiempos);
  if (!r) co_return std::unexpected(r.error());
  OpcionesDirecta opciones{[] {}, true, true, directa_de(r->linea, servidor)};
  co_return tender_puente(std::move(r->conexion), std::move(opciones), std::move(ajustes));
}

asio::awaitable<ResultadoEncuentro<FlujoLocal>> llamar_equipo(std::string servidor,
                                                             std::string peticion,
                                                             std::function<void()> avisar,
                                                             AjustesRelevo ajustes) {
  std::string palabra(UNIDOS);
  auto r = co_await pedir_al_servidor(servidor, std::move(peticion), std::move(palabra),
                                      ajustes.tiempos);
  if (!r) co_return std::unexpected(r.error());
  OpcionesDirecta opciones{std::move(avisar), false, true, directa_de(r->linea, servidor)};
  co_return tender_puente(std::move(r->conexion), std::move(opciones), std::move(ajustes));
}

}  // namespace encuentro::cliente
