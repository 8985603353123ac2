#include "encuentro/directa/sondas.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encuentro/cliente/runtime.h"

namespace encuentro::directa {

// Everything the task touches, used only on its strand.
struct Sondas::Estado {
  Estado(const asio::strand<asio::io_context::executor_type>& s) : hebra(s), socket(s), espera(s) {}
  asio::strand<asio::io_context::executor_type> hebra;
  asio::ip::udp::socket socket;
  asio::steady_timer espera;
  bool parada = false;
};

namespace {

asio::awaitable<void> mandar_sondas(std::shared_ptr<Sondas::Estado> estado,
                                    std::vector<Direccion> destinos, Tiempos tiempos) {
  for (int pase = 1; !estado->parada; ++pase) {
    for (const auto& destino : destinos) {
      // A failed probe costs nothing; the next pass tries again.
      (void)co_await mandar_sonda(estado->socket, destino);
      if (estado->parada) co_return;
    }
    estado->espera.expires_after(pase < tiempos.pases_densos ? tiempos.sonda_densa
                                                             : tiempos.sonda_lenta);
    (void)co_await estado->espera.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<boost::system::error_code> mandar_sonda(asio::ip::udp::socket& socket,
                                                        const Direccion& destino) {
  const auto [ec, n] = co_await socket.async_send_to(asio::buffer(SONDA.data(), SONDA.size()),
                                                     destino, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::optional<Sondas> Sondas::lanzar(int socket, std::vector<Direccion> destinos,
                                     const Tiempos& tiempos) {
  const int copia = ::dup(socket);
  if (copia < 0) return std::nullopt;
  auto estado = std::make_shared<Estado>(asio::make_strand(cliente::crear_runtime_red()));
  boost::system::error_code ec;
  estado->socket.assign(asio::ip::udp::v4(), copia, ec);
  if (ec) {
    ::close(copia);
    return std::nullopt;
  }
  asio::co_spawn(estado->hebra, mandar_sondas(estado, std::move(destinos), tiempos),
                 asio::detached);
  return Sondas(std::move(estado));
}

Sondas& Sondas::operator=(Sondas&& o) noexcept {
  if (this != &o) {
    parar();
    estado_ = std::move(o.estado_);
  }
  return *this;
}

Sondas::~Sondas() { parar(); }

void Sondas::parar() {
  if (!estado_) return;
  auto hebra = estado_->hebra;
  asio::post(hebra, [estado = std::move(estado_)] {
    estado->parada = true;
    estado->espera.cancel();
    boost::system::error_code ec;
    estado->socket.cancel(ec);
  });
}

}  // namespace encuentro::directa
