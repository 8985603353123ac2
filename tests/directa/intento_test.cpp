#include "encuentro/directa/intento.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "encuentro/cliente/runtime.h"
#include "tests/directa/comun.h"
#include "tests/fixtures/stun.h"

namespace encuentro::directa {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using fixtures::RespondedorStun;
using std::chrono::milliseconds;

// One side of a call as the relay sees it: the lines the attempt queued, the channel on which
// the peer's line arrives, the pair channel and the switch state.
struct Lado {
  std::shared_ptr<CanalLinea> linea =
      std::make_shared<CanalLinea>(cliente::crear_runtime_red(), 1);
  std::shared_ptr<CanalPar> par = std::make_shared<CanalPar>(cliente::crear_runtime_red(), 1);
  std::shared_ptr<EstadoCambio> cambio = std::make_shared<EstadoCambio>();

  struct Salida {
    std::mutex cerrojo;
    std::vector<std::string> lineas;
    std::shared_ptr<CanalLinea> destino;  // the peer's line channel, when joined
  };
  std::shared_ptr<Salida> salida = std::make_shared<Salida>();

  // What the relay would do with the attempt's own line: send it through the server, where
  // the peer's relay passes it to the peer's attempt.
  PonerTexto poner() {
    return [s = salida](std::string texto) {
      std::lock_guard bloqueo(s->cerrojo);
      s->lineas.push_back(texto);
      if (s->destino) (void)s->destino->try_send(boost::system::error_code{}, std::move(texto));
      return true;
    };
  }
  std::vector<std::string> lineas() {
    std::lock_guard bloqueo(salida->cerrojo);
    return salida->lineas;
  }

  std::future<void> intentar(OpcionesDirecta o, AjustesDirecta a) {
    return prueba::lanzar(intentar_directa(std::move(o), poner(), linea, par, cambio, std::move(a)));
  }
};

void unir(Lado& a, Lado& b) {
  a.salida->destino = b.linea;
  b.salida->destino = a.linea;
}

void esperar(std::future<void>& f) {
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  f.get();
}

AjustesDirecta ajustes_rapidos() {
  AjustesDirecta a;
  a.tiempos.linea = milliseconds(2000);
  a.tiempos.fase_quic = milliseconds(400);
  a.tiempos.stun = milliseconds(300);
  a.tiempos.sonda_densa = milliseconds(5);
  a.tiempos.sonda_lenta = milliseconds(5);
  // Never a public server, whatever a test forgets to set.
  a.stun.servidores = {"-", "-"};
  return a;
}

// What a side's stand-in QUIC phase saw on the attempt's socket before the phase's deadline.
struct Oido {
  std::mutex cerrojo;
  int llamadas = 0;
  std::vector<std::pair<std::string, Direccion>> datagramas;
  Candidatos del_par;
  Direccion propia;
};

// A stand-in for the QUIC phase that shows the probes: a listener on the attempt's socket
// (where our endpoint would drop them) that records what arrives until the deadline and
// gives no pair, as a race that finds nothing does.
CarreraQuic escuchar(std::shared_ptr<Oido> oido) {
  return [oido](Preparado& p, const Candidatos& del_par,
                Instante limite) -> asio::awaitable<std::optional<ParDirecto>> {
    {
      std::lock_guard bloqueo(oido->cerrojo);
      ++oido->llamadas;
      oido->del_par = del_par;
      oido->propia = p.socket.local_endpoint();
    }
    asio::steady_timer fin(co_await asio::this_coro::executor, limite);
    char bufer[64];
    while (true) {
      Direccion origen;
      auto r = co_await (
          p.socket.async_receive_from(asio::buffer(bufer), origen, asio::as_tuple(asio::use_awaitable)) ||
          fin.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;
      const auto [ec, n] = std::get<0>(r);
      if (ec) break;
      std::lock_guard bloqueo(oido->cerrojo);
      oido->datagramas.emplace_back(std::string(bufer, n), origen);
    }
    co_return std::nullopt;
  };
}

TEST(Intento, SinDirectaNoHaceNada) {
  Lado lado;
  bool viejo = false, nuevo = false;
  lado.cambio->aviso = [&] { viejo = true; };
  auto oido = std::make_shared<Oido>();
  auto a = ajustes_rapidos();
  a.carrera = escuchar(oido);
  auto f = lado.intentar({[&] { nuevo = true; }, true, true, std::nullopt}, a);
  esperar(f);
  EXPECT_TRUE(lado.lineas().empty());
  EXPECT_FALSE(lado.par->is_open());
  ASSERT_TRUE(lado.cambio->aviso);
  lado.cambio->aviso();
  EXPECT_TRUE(viejo);
  EXPECT_FALSE(nuevo);
  EXPECT_EQ(oido->llamadas, 0);
}

// Both sides of a call whose server runs on this computer: each offers 127.0.0.1 with its
// socket's port, the accepting side adds its token and certificate, no STUN request leaves,
// and each side's probes arrive at the other's socket from the port it announced.
TEST(Intento, DosLadosSeVenLasSondas) {
  RespondedorStun stun([](auto, auto) { return std::vector<RespondedorStun::Envio>{}; });
  Lado acepta, llama;
  unir(acepta, llama);
  auto oido_acepta = std::make_shared<Oido>();
  auto oido_llama = std::make_shared<Oido>();
  auto a = ajustes_rapidos();
  a.stun.servidores = {stun.servidor(), stun.servidor()};
  auto b = a;
  a.carrera = escuchar(oido_acepta);
  b.carrera = escuchar(oido_llama);

  bool avisado = false;
  auto fa = acepta.intentar({{}, true, true, false}, a);
  auto fb = llama.intentar({[&] { avisado = true; }, false, true, false}, b);
  esperar(fa);
  esperar(fb);

  const auto la = acepta.lineas();
  const auto lb = llama.lineas();
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  const auto ca = leer_candidatos(la[0]);
  const auto cb = leer_candidatos(lb[0]);
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE(ca->llave);
  EXPECT_FALSE(cb->llave);
  EXPECT_EQ(ca->llave->certificado.at(0), 0x30);  // a DER sequence
  EXPECT_EQ(la[0], linea_candidatos(*ca));
  EXPECT_EQ(lb[0], "CANDIDATOS 127.0.0.1:" + std::to_string(oido_llama->propia.port()));
  ASSERT_EQ(ca->direcciones.size(), 1u);
  EXPECT_EQ(ca->direcciones[0],
            Direccion(asio::ip::address_v4::loopback(), oido_acepta->propia.port()));
  EXPECT_TRUE(stun.peticiones().empty());

  // Each phase got the other's candidates and saw its probes, nothing else.
  for (auto [oido, otro] : {std::pair{oido_acepta, *cb}, std::pair{oido_llama, *ca}}) {
    EXPECT_EQ(oido->llamadas, 1);
    EXPECT_EQ(oido->del_par, otro);
    ASSERT_FALSE(oido->datagramas.empty());
    for (const auto& [texto, origen] : oido->datagramas) {
      EXPECT_EQ(texto, "tolva");
      EXPECT_EQ(origen, otro.direcciones[0]);
    }
  }
  EXPECT_FALSE(acepta.par->is_open());
  EXPECT_FALSE(llama.par->is_open());
  // The viewer's hook now waits in the switch state; nothing ran it.
  EXPECT_FALSE(avisado);
  ASSERT_TRUE(llama.cambio->aviso);
  llama.cambio->aviso();
  EXPECT_TRUE(avisado);
}

// The pair a side's attempt handed over, if any.
std::optional<ParDirecto> par_entregado(Lado& lado) {
  std::optional<ParDirecto> par;
  lado.par->try_receive([&](boost::system::error_code ec, ParDirecto p) {
    if (!ec) par = std::move(p);
  });
  return par;
}

// The whole attempt on both sides with our QUIC endpoint: each gets its half of one
// connection, and the bytes one side writes come out at the other.
TEST(Intento, DosLadosConQuic) {
  Lado acepta, llama;
  unir(acepta, llama);
  auto a = ajustes_rapidos();
  a.tiempos.fase_quic = milliseconds(3000);
  auto fa = acepta.intentar({{}, true, true, false}, a);
  auto fb = llama.intentar({{}, false, true, false}, a);
  esperar(fa);
  esperar(fb);
  auto pa = par_entregado(acepta);
  auto pb = par_entregado(llama);
  ASSERT_TRUE(pa && pb);

  const std::vector<std::uint8_t> hola{'h', 'o', 'l', 'a'};
  auto ida = prueba::correr(pb->escritor.escribir_todo(hola));
  ASSERT_TRUE(ida);
  std::vector<std::uint8_t> recibido(4);
  std::size_t total = 0;
  while (total < recibido.size()) {
    auto n = prueba::correr(pa->lector.leer(std::span(recibido).subspan(total)));
    ASSERT_TRUE(n && *n > 0);
    total += *n;
  }
  EXPECT_EQ(recibido, hola);
}

// With the real race: a dialing side whose peer sent no llave, and an accepting side that
// nobody dials, end without a pair.
TEST(Intento, QuicSinParQueLoCompruebe) {
  for (bool lado_acepta : {false, true}) {
    Lado lado;
    asio::io_context io;
    asio::ip::udp::socket mudo(io, Direccion(asio::ip::address_v4::loopback(), 0));
    auto a = ajustes_rapidos();
    a.tiempos.fase_quic = milliseconds(200);
    ASSERT_TRUE(lado.linea->try_send(
        boost::system::error_code{},
        "CANDIDATOS 127.0.0.1:" + std::to_string(mudo.local_endpoint().port())));
    auto f = lado.intentar({{}, lado_acepta, true, false}, a);
    esperar(f);
    EXPECT_FALSE(par_entregado(lado)) << lado_acepta;
    EXPECT_FALSE(lado.par->is_open());
  }
}

// Lines after which the attempt ends without its QUIC phase, and a peer that sends none.
TEST(Intento, LineasDelParQueTerminan) {
  const std::vector<std::optional<std::string>> lineas = {
      std::nullopt,  // the peer never sends its line
      "CANDIDATOS",
      "CANDIDATOS -",
      "CANDIDATOS 10.0.0.5:5000, 10.0.0.6:5000",
      "CANDIDATOS bad,,x",
      "CANDIDATOS 1.2.3.4:5 00 30",
      "candidatos 127.0.0.1:9",
  };
  for (const auto& texto : lineas) {
    Lado lado;
    auto oido = std::make_shared<Oido>();
    auto a = ajustes_rapidos();
    a.tiempos.linea = milliseconds(150);
    a.carrera = escuchar(oido);
    if (texto) {
      ASSERT_TRUE(lado.linea->try_send(boost::system::error_code{}, *texto));
    }
    auto f = lado.intentar({{}, false, true, false}, a);
    esperar(f);
    const auto propias = lado.lineas();
    ASSERT_EQ(propias.size(), 1u);
    EXPECT_TRUE(propias[0].starts_with("CANDIDATOS 127.0.0.1:")) << propias[0];
    EXPECT_EQ(oido->llamadas, 0) << texto.value_or("(ninguna)");
    EXPECT_FALSE(lado.par->is_open());
  }
}

TEST(Intento, ElReleSeRetira) {
  // The relay drops the line channel while the attempt waits: the attempt ends at once.
  Lado lado;
  auto oido = std::make_shared<Oido>();
  auto a = ajustes_rapidos();
  a.tiempos.linea = std::chrono::hours(1);
  a.carrera = escuchar(oido);
  auto f = lado.intentar({{}, false, true, false}, a);
  while (lado.lineas().empty()) std::this_thread::sleep_for(milliseconds(5));
  lado.linea->close();
  esperar(f);
  EXPECT_EQ(oido->llamadas, 0);
  EXPECT_FALSE(lado.par->is_open());
}

// Without a preparation the line carries no addresses and no llave, and the attempt does not
// wait for the peer's line (an hour here).
TEST(Intento, SinPreparacion) {
  struct Caso {
    const char* que;
    bool acepta;
    bool ofrecer;
    bool certificado;
  };
  for (const auto& c : {Caso{"no ofrece", true, false, true},
                        Caso{"sin certificado", true, true, false}}) {
    Lado lado;
    auto oido = std::make_shared<Oido>();
    auto a = ajustes_rapidos();
    a.tiempos.linea = std::chrono::hours(1);
    a.carrera = escuchar(oido);
    if (!c.certificado) a.generar_certificado = [] { return std::optional<Certificado>(); };
    auto f = lado.intentar({{}, c.acepta, c.ofrecer, false}, a);
    esperar(f);
    EXPECT_EQ(lado.lineas(), std::vector<std::string>{"CANDIDATOS -"}) << c.que;
    EXPECT_EQ(oido->llamadas, 0);
    EXPECT_FALSE(lado.par->is_open());
  }
}

// With the server elsewhere: the interface addresses with the socket's port, then the public
// addresses STUN reports, each once, the STUN request sent from the attempt's own socket.
TEST(Intento, PreparacionConStun) {
  const auto locales = direcciones_locales(true);
  RespondedorStun primero([&](auto p, std::uint16_t puerto) {
    // One answer repeats an interface candidate (when this computer has one).
    const std::string ip = locales.empty() ? "203.0.113.9" : locales[0].to_string();
    return std::vector<RespondedorStun::Envio>{{fixtures::stun::respuesta(p, {fixtures::stun::xor_mapeada(ip, puerto)})}};
  });
  RespondedorStun segundo([&](auto p, auto) {
    return std::vector<RespondedorStun::Envio>{
        {fixtures::stun::respuesta(p, {fixtures::stun::mapeada("203.0.113.9", 6000)}), milliseconds(30)}};
  });
  auto a = ajustes_rapidos();
  a.tiempos.stun = milliseconds(2000);
  a.stun.servidores = {primero.servidor(), segundo.servidor()};
  auto p = prueba::correr(preparar_directa(false, true, a));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->acepta);
  EXPECT_FALSE(p->propios.llave);
  const auto puerto = p->socket.local_endpoint().port();
  std::vector<Direccion> esperadas;
  for (const auto& ip : locales) esperadas.emplace_back(ip, puerto);
  if (locales.empty()) esperadas.emplace_back(asio::ip::make_address("203.0.113.9"), puerto);
  esperadas.emplace_back(asio::ip::make_address("203.0.113.9"), 6000);
  EXPECT_EQ(p->propios.direcciones, esperadas);
  EXPECT_EQ(primero.peticiones().size(), 1u);
  EXPECT_EQ(segundo.peticiones().size(), 1u);

  // The accepting side also carries the certificate's token and bytes.
  auto q = prueba::correr(preparar_directa(true, false, a));
  ASSERT_TRUE(q && q->certificado && q->propios.llave);
  EXPECT_TRUE(q->acepta);
  EXPECT_EQ(q->propios.llave->token, q->certificado->token);
  EXPECT_EQ(q->propios.llave->certificado, q->certificado->der);
  EXPECT_EQ(q->propios.direcciones,
            std::vector<Direccion>{Direccion(asio::ip::address_v4::loopback(),
                                             q->socket.local_endpoint().port())});
}

}  // namespace
}  // namespace encuentro::directa
