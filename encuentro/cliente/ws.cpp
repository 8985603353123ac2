#include "encuentro/cliente/ws.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <expected>
#include <mutex>
#include <vector>

#include "encuentro/cliente/runtime.h"

namespace encuentro::cliente {

namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The network runtime's threads outlive main and can still be closing a TLS stream while the
// process exits: OpenSSL must not tear its state down at exit underneath them.
[[maybe_unused]] const bool openssl_sin_limpieza_al_salir =
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::mutex ca_mutex;
std::string ca_adicional;

// Every end of the connection that the reader sees as "the line ended".
bool es_fin(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

ErrorEncuentro error_de_lectura(const boost::system::error_code& ec) {
  return es_fin(ec) ? ErrorEncuentro::fin_inesperado() : error_de_ws(ec);
}

// Relayed session bytes go out as they come: without this the kernel holds the tail of each
// write back until everything before it is acknowledged, a round trip per frame.
void sin_espera(tcp::socket& s) {
  boost::system::error_code ignorado;
  s.set_option(tcp::no_delay(true), ignorado);
}

struct Direccion {
  bool segura = false;
  std::string host;      // without brackets, for name resolution and the certificate check
  std::string cabecera;  // the Host header: as written, with the port when one was written
  std::string puerto;
  std::string ruta;
};

std::optional<Direccion> partir_url(std::string_view url) {
  Direccion d;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    d.segura = true;
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  const auto barra = url.find('/');
  std::string_view autoridad = url.substr(0, barra);
  d.ruta = barra == std::string_view::npos ? "/" : std::string(url.substr(barra));
  d.cabecera = std::string(autoridad);
  std::string_view puerto;
  if (autoridad.starts_with("[")) {
    const auto cierre = autoridad.find(']');
    if (cierre == std::string_view::npos) return std::nullopt;
    d.host = std::string(autoridad.substr(1, cierre - 1));
    std::string_view resto = autoridad.substr(cierre + 1);
    if (!resto.empty()) {
      if (resto.front() != ':') return std::nullopt;
      puerto = resto.substr(1);
    }
  } else {
    const auto dos_puntos = autoridad.rfind(':');
    d.host = std::string(autoridad.substr(0, dos_puntos));
    if (dos_puntos != std::string_view::npos) puerto = autoridad.substr(dos_puntos + 1);
  }
  if (d.host.empty()) return std::nullopt;
  if (puerto.empty()) {
    d.puerto = d.segura ? "443" : "80";
  } else {
    unsigned valor = 0;
    auto [fin, ec] = std::from_chars(puerto.data(), puerto.data() + puerto.size(), valor);
    if (ec != std::errc() || fin != puerto.data() + puerto.size() || valor > 65535)
      return std::nullopt;
    d.puerto = std::to_string(valor);
  }
  return d;
}

std::shared_ptr<asio::ssl::context> contexto_tls() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  std::string ruta;
  {
    std::lock_guard bloqueo(ca_mutex);
    ruta = ca_adicional;
  }
  if (!ruta.empty()) ctx->load_verify_file(ruta);
  return ctx;
}

// No request headers beyond what the upgrade needs.
auto sin_cabeceras_extra() {
  return websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); });
}

// The upgrade over an already connected (and, for wss, TLS-wrapped) stream.
template <typename Ws>
asio::awaitable<boost::system::error_code> subir(Ws& ws, const Direccion& d) {
  boost::system::error_code ec;
  ws.set_option(sin_cabeceras_extra());
  // A client masks what it sends through this buffer: room for a whole relayed read (64 KiB
  // and its frame header) makes each message one write instead of sixteen.
  ws.write_buffer_bytes(64 * 1024 + 16);
  co_await ws.async_handshake(d.cabecera, d.ruta, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

using Destinos = std::vector<tcp::endpoint>;

// The addresses to connect to, by `limite`. An address literal is used as it stands. A name
// is looked up on a thread of its own: the lookup cannot be cancelled, and Asio's resolver
// runs one lookup at a time, so one slow answer would hold up every request.
asio::awaitable<ResultadoEncuentro<Destinos>> resolver(const Direccion& d, Instante limite) {
  const auto puerto = static_cast<std::uint16_t>(std::stoul(d.puerto));
  boost::system::error_code no_ip;
  const auto ip = asio::ip::make_address(d.host, no_ip);
  if (!no_ip) co_return Destinos{tcp::endpoint(ip, puerto)};

  // Shared with the lookup's thread, which may end after this request has given up.
  auto salida = std::make_shared<std::optional<std::expected<Destinos, boost::system::error_code>>>();
  std::function<void()> buscar = [salida, host = d.host, servicio = d.puerto] {
    // The synchronous resolver looks up on the calling thread and gives Asio's error texts.
    asio::io_context propio(1);
    tcp::resolver resolvedor(propio);
    boost::system::error_code ec;
    const auto resultados = resolvedor.resolve(host, servicio, ec);
    if (ec) {
      *salida = std::unexpected(ec);
      return;
    }
    Destinos v;
    for (const auto& r : resultados) v.push_back(r.endpoint());
    *salida = std::move(v);
  };
  std::string nombre = "tolva-resolver";
  const EnHilo como = co_await esperar_en_hilo(std::move(nombre), std::move(buscar), limite);
  if (como == EnHilo::Plazo) co_return std::unexpected(ErrorEncuentro::tiempo_agotado());
  if (como == EnHilo::SinHilo || !*salida)
    co_return std::unexpected(ErrorEncuentro::red(std::make_error_code(std::errc::resource_unavailable_try_again)));
  if (!**salida) co_return std::unexpected(error_de_ws((*salida)->error()));
  Destinos destinos = std::move(***salida);
  co_return destinos;
}

}  // namespace

ErrorEncuentro error_de_ws(boost::system::error_code ec) {
  if (ec == beast::error::timeout) return ErrorEncuentro::tiempo_agotado();
  return ErrorEncuentro::red(std::error_code(ec));
}

void confiar_tambien_en(std::string ruta) {
  std::lock_guard bloqueo(ca_mutex);
  ca_adicional = std::move(ruta);
}

ConexionWs::ConexionWs(std::unique_ptr<Plano> ws) : ws_(std::move(ws)) {}
ConexionWs::ConexionWs(std::unique_ptr<Seguro> ws, std::shared_ptr<asio::ssl::context> tls)
    : ws_(std::move(ws)), tls_(std::move(tls)) {}
// The stream goes before the TLS context it was made with.
ConexionWs::~ConexionWs() { ws_ = std::unique_ptr<Plano>(); }

beast::tcp_stream& ConexionWs::tcp() {
  return std::visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(*ws); },
                    ws_);
}

void ConexionWs::al_control(std::function<void()> f) {
  std::visit(
      [&](auto& ws) {
        ws->control_callback(
            [f = std::move(f)](websocket::frame_type tipo, beast::string_view) {
              if (tipo != websocket::frame_type::close && f) f();
            });
      },
      ws_);
}

asio::awaitable<ResultadoEncuentro<void>> ConexionWs::mandar(asio::const_buffer datos,
                                                             bool texto) {
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& ws) {
        ws->text(texto);
        return ws->async_write(datos, asio::redirect_error(asio::use_awaitable, ec));
      },
      ws_);
  if (ec) co_return std::unexpected(error_de_ws(ec));
  co_return ResultadoEncuentro<void>{};
}

asio::awaitable<ResultadoEncuentro<void>> ConexionWs::mandar_texto(std::string_view texto) {
  return mandar(asio::buffer(texto.data(), texto.size()), true);
}

asio::awaitable<ResultadoEncuentro<void>> ConexionWs::mandar_binario(
    std::span<const std::uint8_t> datos) {
  return mandar(asio::buffer(datos.data(), datos.size()), false);
}

asio::awaitable<ResultadoEncuentro<void>> ConexionWs::mandar_ping() {
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& ws) {
        return ws->async_ping(websocket::ping_data{}, asio::redirect_error(asio::use_awaitable, ec));
      },
      ws_);
  if (ec) co_return std::unexpected(error_de_ws(ec));
  co_return ResultadoEncuentro<void>{};
}

asio::awaitable<ResultadoEncuentro<ConexionWs::Prestado>> ConexionWs::leer_prestado() {
  boost::system::error_code ec;
  entrada_.clear();
  co_await std::visit(
      [&](auto& ws) {
        return ws->async_read(entrada_, asio::redirect_error(asio::use_awaitable, ec));
      },
      ws_);
  const bool texto = std::visit([](auto& ws) { return ws->got_text(); }, ws_);
  if (ec) co_return std::unexpected(error_de_lectura(ec));
  const auto d = entrada_.cdata();
  co_return Prestado{texto, {static_cast<const std::uint8_t*>(d.data()), d.size()}};
}

asio::awaitable<ResultadoEncuentro<ConexionWs::Mensaje>> ConexionWs::leer_mensaje() {
  auto p = co_await leer_prestado();
  if (!p) co_return std::unexpected(p.error());
  Mensaje m{p->texto, std::string(reinterpret_cast<const char*>(p->datos.data()), p->datos.size())};
  entrada_.clear();
  co_return m;
}

asio::awaitable<ResultadoEncuentro<std::string>> ConexionWs::leer_texto() {
  for (;;) {
    auto m = co_await leer_mensaje();
    if (!m) co_return std::unexpected(m.error());
    if (m->texto) co_return std::move(m->datos);
  }
}

asio::awaitable<ResultadoEncuentro<std::string>> ConexionWs::esperar_texto(Tiempos::ms limite) {
  // The TCP stream's own deadline: when it passes the socket is closed and the read fails
  // with a timeout, so no read is ever cancelled by hand.
  tcp().expires_after(limite);
  auto r = co_await leer_texto();
  tcp().expires_never();
  co_return r;
}

asio::awaitable<void> ConexionWs::cerrar(Tiempos::ms limite) {
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& ws) {
        websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(
            beast::role_type::client);
        t.handshake_timeout = limite;
        t.idle_timeout = websocket::stream_base::none();
        ws->set_option(t);
        return ws->async_close(websocket::close_code::normal,
                               asio::redirect_error(asio::use_awaitable, ec));
      },
      ws_);
}

void ConexionWs::cortar() {
  boost::system::error_code ec;
  tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<ResultadoEncuentro<std::shared_ptr<ConexionWs>>> abrir_ws(std::string url,
                                                                          Tiempos tiempos) {
  using Salida = ResultadoEncuentro<std::shared_ptr<ConexionWs>>;
  auto d = partir_url(url);
  if (!d) co_return std::unexpected(ErrorEncuentro::red("dirección de servidor inválida: " + url));

  auto ejecutor = co_await asio::this_coro::executor;
  const auto limite = std::chrono::steady_clock::now() + tiempos.conectar;

  auto destinos = co_await resolver(*d, limite);
  if (!destinos) co_return std::unexpected(destinos.error());

  boost::system::error_code ec;
  if (!d->segura) {
    auto ws = std::make_unique<ConexionWs::Plano>(ejecutor);
    beast::get_lowest_layer(*ws).expires_at(limite);
    co_await beast::get_lowest_layer(*ws).async_connect(
        *destinos, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error_de_ws(ec));
    sin_espera(beast::get_lowest_layer(*ws).socket());
    ec = co_await subir(*ws, *d);
    if (ec) co_return std::unexpected(error_de_ws(ec));
    beast::get_lowest_layer(*ws).expires_never();
    co_return std::make_shared<ConexionWs>(std::move(ws));
  }

  std::shared_ptr<asio::ssl::context> tls;
  try {
    tls = contexto_tls();
  } catch (const boost::system::system_error& x) {
    co_return std::unexpected(error_de_ws(x.code()));
  }
  auto ws = std::make_unique<ConexionWs::Seguro>(ejecutor, *tls);
  auto& capa_tls = ws->next_layer();
  // SNI only for names; an address literal is checked against the certificate's IP entries.
  boost::system::error_code no_ip;
  asio::ip::make_address(d->host, no_ip);
  if (no_ip && !SSL_set_tlsext_host_name(capa_tls.native_handle(), d->host.c_str()))
    co_return std::unexpected(ErrorEncuentro::red(std::string("no se pudo preparar TLS")));
  capa_tls.set_verify_callback(asio::ssl::host_name_verification(d->host));
  beast::get_lowest_layer(*ws).expires_at(limite);
  co_await beast::get_lowest_layer(*ws).async_connect(
      *destinos, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_de_ws(ec));
  sin_espera(beast::get_lowest_layer(*ws).socket());
  co_await capa_tls.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_de_ws(ec));
  ec = co_await subir(*ws, *d);
  if (ec) co_return std::unexpected(error_de_ws(ec));
  beast::get_lowest_layer(*ws).expires_never();
  co_return Salida(std::make_shared<ConexionWs>(std::move(ws), std::move(tls)));
}

}  // namespace encuentro::cliente
