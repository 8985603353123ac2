// The QUIC half of the direct path between two real endpoints on loopback UDP, run on the
// process's network runtime: the pinned certificate, the token proof, the race, the stream
// pair and how connections end.

#include "encuentro/directa/quic.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>

#include "encuentro/cliente/runtime.h"
#include "encuentro/directa/quic_interno.h"
#include "encuentro/directa/quic_tls.h"

namespace encuentro::directa {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using detalle::Fallo;
using std::chrono::steady_clock;

asio::io_context& runtime() { return cliente::crear_runtime_red(); }

template <typename T>
T esperar(asio::awaitable<T> a) {
  return asio::co_spawn(runtime(), std::move(a), asio::use_future).get();
}

udp::socket socket_nuevo() {
  udp::socket s(runtime());
  s.open(udp::v4());
  s.bind({asio::ip::address_v4::any(), 0});
  return s;
}

udp::endpoint en(const char* ip, std::uint16_t puerto) {
  return {asio::ip::make_address(ip), puerto};
}

std::vector<std::uint8_t> azar(std::size_t n, unsigned semilla) {
  std::mt19937 g(semilla);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// One accepting and one dialing endpoint, each on its own loopback UDP socket.
struct Lados {
  explicit Lados(TiemposQuic t = {}, std::shared_ptr<const ConfiguracionServidor> servidor = {})
      : tiempos(t), cert(*generar_certificado()) {
    auto s = socket_nuevo();
    puerto = s.local_endpoint().port();
    aceptante = *crear_endpoint(runtime().get_executor(), std::move(s),
                                servidor ? servidor : cert.servidor, t);
    marcador = *crear_endpoint(runtime().get_executor(), socket_nuevo(), nullptr, t);
  }
  udp::endpoint direccion(const char* ip = "127.0.0.1") const { return en(ip, puerto); }
  std::vector<std::uint8_t> token() const { return {cert.token.begin(), cert.token.end()}; }

  TiemposQuic tiempos;
  Certificado cert;
  std::uint16_t puerto = 0;
  std::shared_ptr<EndpointQuic> aceptante, marcador;
};

struct Carrera {
  std::optional<ParDirecto> aceptado;
  detalle::Desenlace marcado;
};

// Both sides at once, as the two peers run them.
Carrera correr(Lados& l, std::vector<std::uint8_t> certificado, std::vector<std::uint8_t> token,
               std::vector<udp::endpoint> direcciones, std::chrono::milliseconds plazo = 3s) {
  const auto limite = steady_clock::now() + plazo;
  auto a = asio::co_spawn(runtime(), aceptar_directa(l.aceptante, l.cert.token, limite),
                          asio::use_future);
  auto m = asio::co_spawn(runtime(),
                          detalle::conectar_detallado(l.marcador, std::move(certificado),
                                                      std::move(token), std::move(direcciones), limite),
                          asio::use_future);
  Carrera c;
  c.marcado = m.get();
  c.aceptado = a.get();
  return c;
}

Carrera correr_bien(Lados& l) { return correr(l, l.cert.der, l.token(), {l.direccion()}); }

asio::awaitable<std::expected<void, std::error_code>> mandar_todo(EscritorDirecto& w,
                                                                  const std::vector<std::uint8_t>& d,
                                                                  bool terminar) {
  // Uneven pieces, so the stream boundaries do not line up with the writes.
  std::size_t i = 0, paso = 1;
  while (i < d.size()) {
    const std::size_t n = std::min(d.size() - i, paso);
    auto r = co_await w.escribir_todo(std::span(d).subspan(i, n));
    if (!r) co_return r;
    i += n;
    paso = paso * 7 % 100003 + 1;
  }
  if (terminar) {
    co_return co_await w.cerrar();
  }
  co_return std::expected<void, std::error_code>{};
}

struct Leido {
  std::vector<std::uint8_t> datos;
  bool fin = false;  // the peer finished its stream (else: error)
};

asio::awaitable<Leido> leer_todo(LectorDirecto& r, std::size_t hasta = SIZE_MAX) {
  Leido l;
  std::vector<std::uint8_t> buf(8192);
  while (l.datos.size() < hasta) {
    auto n = co_await r.leer(buf);
    if (!n) co_return l;
    if (*n == 0) {
      l.fin = true;
      co_return l;
    }
    l.datos.insert(l.datos.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return l;
}

// Runs of packets leave with UDP segmentation where the kernel has it, else with sendmmsg;
// both must carry every byte in order.
TEST(Quic, PinnedHandshakeTokenAndSeveralMegabytesBothWays) {
  for (bool segmentacion : {true, false}) {
    SCOPED_TRACE(segmentacion ? "segmentación UDP" : "sendmmsg");
    Lados l;
    if (!segmentacion) {
      esperar(detalle::sin_segmentacion(l.aceptante));
      esperar(detalle::sin_segmentacion(l.marcador));
    }
    auto c = correr_bien(l);
    ASSERT_TRUE(c.marcado.par) << static_cast<int>(c.marcado.fallo);
    ASSERT_TRUE(c.aceptado);
    auto& m = *c.marcado.par;
    auto& a = *c.aceptado;

    const auto ida = azar(4 << 20, 1), vuelta = azar(3 << 20, 2);
    auto f1 = asio::co_spawn(runtime(), mandar_todo(m.escritor, ida, true), asio::use_future);
    auto f2 = asio::co_spawn(runtime(), mandar_todo(a.escritor, vuelta, true), asio::use_future);
    auto f3 = asio::co_spawn(runtime(), leer_todo(a.lector), asio::use_future);
    auto f4 = asio::co_spawn(runtime(), leer_todo(m.lector), asio::use_future);
    EXPECT_TRUE(f1.get());
    EXPECT_TRUE(f2.get());
    auto en_a = f3.get(), en_m = f4.get();
    EXPECT_TRUE(en_a.fin);
    EXPECT_TRUE(en_m.fin);
    EXPECT_TRUE(en_a.datos == ida) << en_a.datos.size();
    EXPECT_TRUE(en_m.datos == vuelta) << en_m.datos.size();

    // After the end of its stream the writer takes nothing more; flushing is a no-op.
    EXPECT_FALSE(esperar(m.escritor.escribir(ida)));
    EXPECT_TRUE(esperar(m.escritor.vaciar()));
    EXPECT_EQ(esperar(detalle::estadisticas(l.aceptante)).conexiones, 1u);
    EXPECT_EQ(esperar(detalle::estadisticas(l.marcador)).conexiones, 1u);
  }
}

// A DER certificate with one byte of its signature changed: still a certificate, not the one.
std::vector<std::uint8_t> otro_byte(std::vector<std::uint8_t> der) {
  der.back() ^= 0x01;
  return der;
}

// The server shows the right certificate but signs with a key that is not its own.
std::shared_ptr<ConfiguracionServidor> sin_su_llave(const Certificado& c, const Certificado& otra) {
  auto s = std::make_shared<ConfiguracionServidor>();
  gnutls_certificate_allocate_credentials(&s->credenciales);
  gnutls_certificate_set_flags(s->credenciales, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  gnutls_datum_t crt{const_cast<unsigned char*>(c.der.data()), static_cast<unsigned>(c.der.size())};
  gnutls_datum_t llave{const_cast<unsigned char*>(otra.llave.data()),
                       static_cast<unsigned>(otra.llave.size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(s->credenciales, &crt, &llave, GNUTLS_X509_FMT_DER,
                                                 nullptr, GNUTLS_PKCS_PLAIN),
            0);
  return s;
}

TEST(Quic, HandshakeFailsUnlessTheServerHasThePinnedCertificateAndItsKey) {
  {
    Lados l;
    auto c = correr(l, otro_byte(l.cert.der), l.token(), {l.direccion()}, 1s);
    EXPECT_FALSE(c.marcado.par);
    EXPECT_EQ(c.marcado.fallo, Fallo::Handshakes);
    EXPECT_FALSE(c.aceptado);
  }
  {
    auto ajeno = *generar_certificado();
    auto tmp = *generar_certificado();
    Lados l({}, sin_su_llave(tmp, ajeno));
    // The dialing side pins tmp, which the server does show.
    auto c = correr(l, tmp.der, l.token(), {l.direccion()}, 1s);
    EXPECT_FALSE(c.marcado.par);
    EXPECT_EQ(c.marcado.fallo, Fallo::Handshakes);
    EXPECT_FALSE(c.aceptado);
  }
  {
    // Bytes that are no certificate at all: nothing is dialed.
    Lados l;
    auto c = correr(l, {1, 2, 3}, l.token(), {l.direccion()}, 300ms);
    EXPECT_EQ(c.marcado.fallo, Fallo::Configuracion);
    EXPECT_FALSE(c.aceptado);
  }
}

TEST(Quic, WrongTokenIsClosedWithLlave) {
  Lados l;
  auto malo = l.token();
  malo[7] ^= 0xff;
  auto c = correr(l, l.cert.der, malo, {l.direccion()}, 1500ms);
  EXPECT_FALSE(c.marcado.par);
  EXPECT_EQ(c.marcado.fallo, Fallo::Cerrada);
  ASSERT_TRUE(c.marcado.cierre);
  EXPECT_TRUE(c.marcado.cierre->aplicacion);
  EXPECT_EQ(c.marcado.cierre->codigo, kErrorLlave);
  EXPECT_EQ(c.marcado.cierre->razon, "llave");
  // The accepting side keeps waiting for another connection until its deadline.
  EXPECT_FALSE(c.aceptado);
}

TEST(Quic, ShortTokenGetsNoAnswer) {
  TiemposQuic t;
  t.comprobacion = 400ms;
  t.respuesta = 600ms;
  Lados l(t);
  auto corto = l.token();
  corto.pop_back();
  auto c = correr(l, l.cert.der, corto, {l.direccion()}, 1s);
  EXPECT_FALSE(c.marcado.par);
  // The accepting side gives up on the check, closing the connection, or the answer wait
  // ends first: either way no answer came.
  EXPECT_TRUE(c.marcado.fallo == Fallo::SinRespuesta || c.marcado.fallo == Fallo::Cerrada)
      << static_cast<int>(c.marcado.fallo);
  EXPECT_FALSE(c.marcado.cierre && c.marcado.cierre->codigo == kErrorLlave);
  EXPECT_FALSE(c.aceptado);
}

TEST(Quic, NothingToDialOrNobodyDialing) {
  Lados l;
  // IPv6 addresses cannot be dialed from the IPv4 socket; nothing else is there.
  const auto inicio = steady_clock::now();
  auto r = esperar(detalle::conectar_detallado(l.marcador, l.cert.der, l.token(),
                                               {en("::1", l.puerto), en("2001:db8::1", 9)},
                                               inicio + 10s));
  EXPECT_EQ(r.fallo, Fallo::SinDirecciones);
  r = esperar(detalle::conectar_detallado(l.marcador, l.cert.der, l.token(), {}, inicio + 10s));
  EXPECT_EQ(r.fallo, Fallo::SinDirecciones);

  // An acceptor whose peer never dials ends at its deadline, empty-handed.
  EXPECT_FALSE(esperar(aceptar_directa(l.aceptante, l.cert.token, steady_clock::now() + 200ms)));
  EXPECT_EQ(esperar(detalle::estadisticas(l.aceptante)).conexiones, 0u);
}

TEST(Quic, DeadlinePassesWhileNobodyAnswers) {
  Lados l;
  // A port where nobody listens: the handshake never completes.
  auto muda = socket_nuevo();
  auto r = esperar(detalle::conectar_detallado(l.marcador, l.cert.der, l.token(),
                                               {en("127.0.0.1", muda.local_endpoint().port())},
                                               steady_clock::now() + 300ms));
  EXPECT_EQ(r.fallo, Fallo::Plazo);
  EXPECT_EQ(esperar(detalle::estadisticas(l.marcador)).conexiones, 0u);
}

TEST(Quic, TwoPathsMakeExactlyOnePair) {
  Lados l;
  // Both addresses reach the same socket; both handshakes complete.
  auto c = correr(l, l.cert.der, l.token(), {l.direccion("127.0.0.1"), l.direccion("127.0.0.2")});
  ASSERT_TRUE(c.marcado.par);
  ASSERT_TRUE(c.aceptado);
  EXPECT_EQ(esperar(detalle::estadisticas(l.marcador)).conexiones, 1u);
  EXPECT_EQ(esperar(detalle::estadisticas(l.aceptante)).conexiones, 1u);

  // And the pair is the same connection on both sides.
  const std::vector<std::uint8_t> hola{'h', 'o', 'l', 'a'};
  EXPECT_TRUE(esperar(c.marcado.par->escritor.escribir_todo(hola)));
  EXPECT_EQ(esperar(leer_todo(c.aceptado->lector, 4)).datos, hola);
  EXPECT_TRUE(esperar(c.aceptado->escritor.escribir_todo(hola)));
  EXPECT_EQ(esperar(leer_todo(c.marcado.par->lector, 4)).datos, hola);
}

// The highest number of connections the endpoint held, sampled until `fin` is set.
asio::awaitable<std::size_t> mayor_cuenta(std::shared_ptr<EndpointQuic> e, const std::atomic<bool>& fin) {
  std::size_t mayor = 0;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!fin.load()) {
    const auto s = co_await detalle::estadisticas(e);
    mayor = std::max(mayor, s.conexiones);
    t.expires_after(1ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return mayor;
}

// A burst of Initials (here 200 real connections from one peer) makes no more than 64
// incoming connections at once; the race still ends with a pair.
TEST(Quic, IncomingConnectionsAreCappedWhileAccepting) {
  TiemposQuic t;
  t.comprobacion = 20s;
  t.respuesta = 20s;
  Lados l(t);
  std::atomic<bool> fin{false};
  auto mayor = asio::co_spawn(runtime(), mayor_cuenta(l.aceptante, fin), asio::use_future);
  auto c = correr(l, l.cert.der, l.token(), std::vector<udp::endpoint>(200, l.direccion()), 20s);
  fin = true;
  EXPECT_TRUE(c.marcado.par) << static_cast<int>(c.marcado.fallo);
  EXPECT_TRUE(c.aceptado);
  const std::size_t visto = mayor.get();
  EXPECT_LE(visto, 64u);
  EXPECT_GE(visto, 2u);
  EXPECT_GE(esperar(detalle::estadisticas(l.aceptante)).descartados, 136u);
  EXPECT_EQ(esperar(detalle::estadisticas(l.aceptante)).conexiones, 1u);
}

TEST(Quic, StrangeDatagramsAreDropped) {
  Lados l;
  udp::socket extrano = socket_nuevo();
  // A probe, a late STUN success answer, noise, a truncated long header, a lone byte.
  std::vector<std::vector<std::uint8_t>> basura{
      {'t', 'o', 'l', 'v', 'a'},
      {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
       0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 0x5e, 0x12, 0xa4, 0x43},
      azar(1200, 3),
      {0xc0, 0x00, 0x00, 0x00, 0x01, 0x10},
      {0x40}};
  auto sembrar = [&] {
    for (auto& d : basura) {
      extrano.send_to(asio::buffer(d), l.direccion());
      extrano.send_to(asio::buffer(d), en("127.0.0.1", esperar(detalle::estadisticas(l.marcador)).puerto));
    }
  };
  sembrar();
  auto c = correr_bien(l);
  ASSERT_TRUE(c.marcado.par);
  ASSERT_TRUE(c.aceptado);
  sembrar();  // also on a working connection

  const auto d = azar(300000, 4);
  auto f = asio::co_spawn(runtime(), leer_todo(c.aceptado->lector, d.size()), asio::use_future);
  EXPECT_TRUE(esperar(mandar_todo(c.marcado.par->escritor, d, false)));
  EXPECT_TRUE(f.get().datos == d);
  // The noise goes nowhere; the few datagrams that could parse as a header belong to no
  // connection either.
  EXPECT_GE(esperar(detalle::estadisticas(l.aceptante)).descartados, 2 * basura.size());
  EXPECT_GE(esperar(detalle::estadisticas(l.marcador)).descartados, 2 * basura.size());
  EXPECT_EQ(esperar(detalle::estadisticas(l.aceptante)).conexiones, 1u);
}

TEST(Quic, DroppingBothHalvesEndsConnectionAndEndpoint) {
  Lados l;
  auto c = correr_bien(l);
  ASSERT_TRUE(c.marcado.par && c.aceptado);
  std::weak_ptr<EndpointQuic> endpoint = l.marcador;
  l.marcador.reset();

  // One half alone keeps everything alive.
  c.marcado.par->lector = LectorDirecto();
  EXPECT_FALSE(endpoint.expired());
  const std::vector<std::uint8_t> uno{1};
  EXPECT_TRUE(esperar(c.marcado.par->escritor.escribir_todo(uno)));
  EXPECT_EQ(esperar(leer_todo(c.aceptado->lector, 1)).datos, uno);

  c.marcado.par.reset();
  // The peer hears the close: its reader ends with an error, not with a clean end.
  auto r = esperar(leer_todo(c.aceptado->lector));
  EXPECT_FALSE(r.fin);
  EXPECT_TRUE(r.datos.empty());
  EXPECT_FALSE(esperar(c.aceptado->escritor.escribir_todo(uno)));
  while (!endpoint.expired()) std::this_thread::sleep_for(1ms);
}

// A UDP relay between the two sides that can be cut, to make the path go silent.
class PuenteUdp {
 public:
  explicit PuenteUdp(std::uint16_t destino)
      : hebra_(asio::make_strand(runtime())),
        s_(hebra_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        destino_(en("127.0.0.1", destino)) {
    fin_ = asio::co_spawn(hebra_, correr(), asio::use_future);
  }
  ~PuenteUdp() {
    asio::post(hebra_, [this] { s_.close(); });
    fin_.get();
  }
  std::uint16_t puerto() const { return s_.local_endpoint().port(); }
  void cortar() { cortado_ = true; }

 private:
  asio::awaitable<void> correr() {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint de, cliente;
    for (;;) {
      auto [ec, n] = co_await s_.async_receive_from(asio::buffer(buf), de,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !s_.is_open()) co_return;
      if (ec || cortado_) continue;
      if (de != destino_) cliente = de;
      boost::system::error_code e2;
      s_.send_to(asio::buffer(buf.data(), n), de == destino_ ? cliente : destino_, 0, e2);
    }
  }

  asio::strand<asio::io_context::executor_type> hebra_;
  udp::socket s_;
  udp::endpoint destino_;
  std::atomic<bool> cortado_{false};
  std::future<void> fin_;
};

TEST(Quic, KeepAliveHoldsAQuietPathAndSilenceEndsIt) {
  TiemposQuic t;
  t.inactividad = 600ms;
  t.latido = 100ms;
  Lados l(t);
  PuenteUdp puente(l.puerto);
  auto c = correr(l, l.cert.der, l.token(), {en("127.0.0.1", puente.puerto())});
  ASSERT_TRUE(c.marcado.par && c.aceptado);

  // Quiet for several idle periods: the keep-alives carry it.
  std::this_thread::sleep_for(4 * t.inactividad);
  const std::vector<std::uint8_t> uno{7};
  EXPECT_TRUE(esperar(c.marcado.par->escritor.escribir_todo(uno)));
  EXPECT_EQ(esperar(leer_todo(c.aceptado->lector, 1)).datos, uno);

  // The path goes silent: both sides end the connection on their own.
  puente.cortar();
  auto r1 = asio::co_spawn(runtime(), leer_todo(c.aceptado->lector), asio::use_future);
  auto r2 = asio::co_spawn(runtime(), leer_todo(c.marcado.par->lector), asio::use_future);
  EXPECT_FALSE(r1.get().fin);
  EXPECT_FALSE(r2.get().fin);
}

}  // namespace
}  // namespace encuentro::directa

namespace encuentro::directa {
namespace {

// Races that the test cuts short after 100 ms; true when the cut came first.
asio::awaitable<std::pair<bool, bool>> cortar_carreras(Lados& l, std::uint16_t mudo) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
  auto a = co_await (aceptar_directa(l.aceptante, l.cert.token, steady_clock::now() + 60s) ||
                     t.async_wait(asio::use_awaitable));
  t.expires_after(100ms);
  std::vector<udp::endpoint> direcciones{en("127.0.0.1", mudo)};
  auto m = co_await (conectar_directa(l.marcador, l.cert.der, l.cert.token, direcciones,
                                      steady_clock::now() + 60s) ||
                     t.async_wait(asio::use_awaitable));
  co_return std::pair{a.index() == 1, m.index() == 1};
}

// The relay stops an attempt from outside by cancelling it: the race ends at once, not at
// its deadline, and lets its connections go.
TEST(Quic, CancelledRaceEndsAtOnce) {
  Lados l;
  auto muda = socket_nuevo();
  const auto inicio = steady_clock::now();
  auto [a, m] =
      asio::co_spawn(runtime(), cortar_carreras(l, muda.local_endpoint().port()), asio::use_future).get();
  EXPECT_TRUE(a);
  EXPECT_TRUE(m);
  EXPECT_LT(steady_clock::now() - inicio, 30s);  // far below the races' own deadlines
  EXPECT_EQ(esperar(detalle::estadisticas(l.marcador)).conexiones, 0u);
}

}  // namespace
}  // namespace encuentro::directa
