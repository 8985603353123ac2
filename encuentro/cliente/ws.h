#pragma once
// One WebSocket connection to the rendezvous server, plain (ws://) or over TLS (wss://).
// A connection allows one read and one write in flight at a time, as Beast does; a line that
// must wait for several things has one reader feeding a channel.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "encuentro/cliente/error.h"
#include "encuentro/cliente/tiempos.h"

namespace encuentro::cliente {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A WebSocket failure as a Red error with the library's description; a time limit that ran
// out gives "timed out".
ErrorEncuentro error_de_ws(boost::system::error_code ec);

class ConexionWs {
 public:
  using Plano = beast::websocket::stream<beast::tcp_stream>;
  using Seguro = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  struct Mensaje {
    bool texto = true;
    std::string datos;
  };

  ConexionWs(std::unique_ptr<Plano> ws);
  ConexionWs(std::unique_ptr<Seguro> ws, std::shared_ptr<asio::ssl::context> tls);
  ~ConexionWs();
  ConexionWs(const ConexionWs&) = delete;
  ConexionWs& operator=(const ConexionWs&) = delete;

  // Sends one message and flushes it.
  asio::awaitable<ResultadoEncuentro<void>> mandar_texto(std::string_view texto);
  asio::awaitable<ResultadoEncuentro<void>> mandar_binario(std::span<const std::uint8_t> datos);
  // An empty ping; it counts as a write (never while another write is in flight).
  asio::awaitable<ResultadoEncuentro<void>> mandar_ping();
  // The next text or binary message; pings and pongs are answered by the library and only
  // reach `al_control`. A close message or the end of the stream is "unexpected end of file".
  asio::awaitable<ResultadoEncuentro<Mensaje>> leer_mensaje();
  // leer_mensaje without a copy: the bytes stay in the connection's buffer and are valid
  // until the next read.
  struct Prestado {
    bool texto = true;
    std::span<const std::uint8_t> datos;
  };
  asio::awaitable<ResultadoEncuentro<Prestado>> leer_prestado();
  // The next text message, skipping every other kind.
  asio::awaitable<ResultadoEncuentro<std::string>> leer_texto();
  // leer_texto under a time limit; when it runs out the connection is unusable.
  asio::awaitable<ResultadoEncuentro<std::string>> esperar_texto(Tiempos::ms limite);
  // Sends a close message and waits, up to `limite`, for the server's. Errors are ignored.
  asio::awaitable<void> cerrar(Tiempos::ms limite);
  // Ends the TCP connection at once, without a close message; a pending read fails.
  void cortar();
  // Called on every ping or pong received.
  void al_control(std::function<void()> f);

  bool segura() const { return std::holds_alternative<std::unique_ptr<Seguro>>(ws_); }
  beast::tcp_stream& tcp();

 private:
  asio::awaitable<ResultadoEncuentro<void>> mandar(asio::const_buffer datos, bool texto);

  std::variant<std::unique_ptr<Plano>, std::unique_ptr<Seguro>> ws_;
  std::shared_ptr<asio::ssl::context> tls_;
  beast::flat_buffer entrada_;
};

// Opens a WebSocket to `url` ("ws://host[:port]/path" or "wss://..."): resolve, connect, TLS
// and upgrade together under `tiempos.conectar`. No extra request headers, no subprotocol.
// wss:// checks the server's certificate against the system's trust store and its name.
asio::awaitable<ResultadoEncuentro<std::shared_ptr<ConexionWs>>> abrir_ws(std::string url,
                                                                          Tiempos tiempos = {});

// Also trusts the certificates of the PEM file `ruta` for wss://. Only tests set this, for
// their own test CA; empty goes back to the system store alone.
void confiar_tambien_en(std::string ruta);

}  // namespace encuentro::cliente
