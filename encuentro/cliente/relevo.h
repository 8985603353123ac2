#pragma once
// The local end of a joined call. The rendezvous server relays what one side sends on its
// WebSocket to the other side; the relay copies the bytes the session layer writes into its
// loopback socket to the server as binary messages and the server's binary messages back
// into the socket. Beside it runs the direct attempt; when that hands over a QUIC stream
// pair, each direction moves onto it in place, announced by the text line "CAMBIO", and the
// session layer notices nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encuentro/cliente/tiempos.h"
#include "encuentro/cliente/ws.h"
#include "encuentro/directa/intento.h"
#include "encuentro/directa/par.h"

namespace encuentro::cliente {

using directa::CanalLinea;
using directa::CanalPar;
using directa::EstadoCambio;
using directa::OpcionesDirecta;
using directa::ParDirecto;
using directa::PonerTexto;

// The direct attempt as the relay starts it: the options, a way to queue its own CANDIDATOS
// line, the peer's first CANDIDATOS line, the channel for the pair, and the switch state.
// It must close the pair channel empty on every way out without a pair.
using IntentoDirecta = std::function<asio::awaitable<void>(
    OpcionesDirecta, PonerTexto, std::shared_ptr<CanalLinea>, std::shared_ptr<CanalPar>,
    std::shared_ptr<EstadoCambio>)>;

// directa::intentar_directa with the product's settings.
IntentoDirecta intento_directa_real();

// What a call hands on to the bridge and the relay besides the options.
struct AjustesRelevo {
  Tiempos tiempos;
  IntentoDirecta intento;  // empty: the real attempt
  // Called with the bridge's port once it listens, before its own connection is made.
  std::function<void(std::uint16_t)> al_escuchar;
};

// One message for the server.
struct MensajeSalida {
  enum class Tipo { Binario, Texto, Ping };
  Tipo tipo = Tipo::Binario;
  std::vector<std::uint8_t> datos;
  // The first `usados` bytes of `datos` are the message (all of them when it is larger): a
  // read buffer travels whole, so it never needs zero-filling again.
  std::size_t usados = SIZE_MAX;

  std::span<const std::uint8_t> bytes() const {
    return {datos.data(), std::min(usados, datos.size())};
  }

  static MensajeSalida texto(std::string_view t) {
    return {Tipo::Texto, std::vector<std::uint8_t>(t.begin(), t.end())};
  }
  static MensajeSalida ping() { return {Tipo::Ping, {}}; }
};

// The relay's outgoing queue: unbounded, first in first out, the only path to the
// WebSocket's sending side. Any thread may put; one writer takes.
class ColaSalida {
 public:
  explicit ColaSalida(const asio::any_io_executor& ex) : aviso_(ex, 1) {}
  // False once the queue is closed.
  bool poner(MensajeSalida m);
  // No more messages are accepted; the writer still takes what is queued.
  void cerrar();
  // The next message; nothing once the queue is closed and empty.
  asio::awaitable<std::optional<MensajeSalida>> tomar();

  // Buffers for binary messages go round: the reader of the loopback socket reads straight
  // into one, which travels in its message, and the writer gives it back once it is sent.
  std::vector<std::uint8_t> bufer();
  void devolver(std::vector<std::uint8_t> b);

 private:
  std::mutex m_;
  std::deque<MensajeSalida> cola_;
  std::vector<std::vector<std::uint8_t>> libres_;
  bool cerrada_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> aviso_;
};

// The writer task: sends the queue's messages in order; when a send fails, or the queue is
// closed and empty, it sends the close message (bounded by `limite`) and ends.
asio::awaitable<void> escribir_mensajes(std::shared_ptr<ConexionWs> ws,
                                        std::shared_ptr<ColaSalida> cola, Tiempos::ms limite);

// Counts one direction as switched; the call that makes it two runs the hook, once.
void avisar_si_directa(EstadoCambio& cambio);

// The relay task over the joined connection and the relay's end of the loopback connection
// (non-blocking, on the connection's executor). Ends when the session has ended on either
// side and the grace periods have passed; then both connections are closed.
asio::awaitable<void> retransmitir(std::shared_ptr<ConexionWs> ws, asio::ip::tcp::socket local,
                                   OpcionesDirecta opciones, AjustesRelevo ajustes);

// Spawns retransmitir on the connection's executor; nobody waits for it.
void lanzar_retransmision(std::shared_ptr<ConexionWs> ws, asio::ip::tcp::socket local,
                          OpcionesDirecta opciones, AjustesRelevo ajustes);

}  // namespace encuentro::cliente
