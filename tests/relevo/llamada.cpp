// Calls through the test rendezvous server: the join replies, the loopback bridge and its
// check, incoming calls answered by a real host, and the cap on calls answered at once.

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "nucleo/anfitrion/llamadas.h"
#include "tests/anfitrion/comun.h"
#include "tests/fixtures/red.h"
#include "tests/relevo/comun.h"

namespace relevo_prueba {
namespace {

// What the options of each join reply say about the direct attempt.
TEST(Llamada, LaRespuestaDeUnionDecideElIntentoDirecto) {
  struct Caso {
    std::string respuesta;
    bool une;
    std::optional<bool> directa;
  };
  const std::vector<Caso> casos = {
      {"UNIDOS", true, std::nullopt},
      {"UNIDOS DIRECTO", true, false},  // a server on this computer: loopback candidates
      {"UNIDOS DIRECTO ya", true, std::nullopt},
      {"UNIDOS directo", true, std::nullopt},
      {"UNIDOSDIRECTO", false, std::nullopt},
  };
  for (const auto& c : casos) {
    for (bool atiende : {true, false}) {
      SCOPED_TRACE(c.respuesta + (atiende ? " ATENDER" : " LLAMAR"));
      fixtures::ServidorEncuentro s;
      s.guionar(atiende ? "ATENDER" : "LLAMAR", fixtures::Guion::responder(c.respuesta));
      auto g = std::make_shared<GuionIntento>();
      cl::AjustesRelevo a;
      a.tiempos = tiempos_cortos();
      a.intento = con_guion(g);
      auto r = atiende ? cl::esperar_tarea_red<cl::FlujoLocal>(cl::atender_llamada(s.servidor(), 17, a))
                       : cl::esperar_tarea_red<cl::FlujoLocal>(cl::llamar_equipo(
                             s.servidor(), "LLAMAR 123456789 -", [] {}, a));
      if (!c.une) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(cl::escribir_error_encuentro(r.error()),
                  "respuesta inválida del servidor: " + c.respuesta);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << cl::escribir_error_encuentro(r.error());
      EXPECT_TRUE(s.esperar([&] {
        std::lock_guard l(g->m);
        return g->opciones.has_value();
      }));
      std::lock_guard l(g->m);
      EXPECT_EQ(g->opciones->directa, c.directa);
      EXPECT_EQ(g->opciones->acepta, atiende);
      EXPECT_TRUE(g->opciones->ofrecer);
    }
  }
}

TEST(Llamada, LosFallosDeLaPeticionLleganComoSonAlQueEspera) {
  fixtures::ServidorEncuentro s;
  s.guionar("ATENDER", fixtures::Guion::responder("ERROR Llamada desconocida."));
  s.guionar("ATENDER", fixtures::Guion::cortar());
  auto r = cl::esperar_tarea_red<cl::FlujoLocal>(cl::atender_llamada(s.servidor(), 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(cl::escribir_error_encuentro(r.error()), "Llamada desconocida.");
  EXPECT_EQ(s.peticiones().at(0), "TOLVA/4 ATENDER 5");
  r = cl::esperar_tarea_red<cl::FlujoLocal>(cl::atender_llamada(s.servidor(), 6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, cl::ErrorEncuentro::Tipo::Red);
}

// Another local program that gets into the bridge's port first is not given the session.
TEST(Llamada, UnIntrusoEnElPuertoDelPuenteHaceFallarLaLlamada) {
  fixtures::ServidorEncuentro s;
  s.guionar("ATENDER", fixtures::Guion::responder("UNIDOS"));
  fixtures::Fd intruso;
  cl::AjustesRelevo a;
  a.tiempos = tiempos_cortos();
  a.al_escuchar = [&](std::uint16_t puerto) { intruso = fixtures::conectar_loopback(puerto); };
  auto r = cl::esperar_tarea_red<cl::FlujoLocal>(cl::atender_llamada(s.servidor(), 9, a));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().tipo, cl::ErrorEncuentro::Tipo::Protocolo);
  EXPECT_EQ(cl::escribir_error_encuentro(r.error()),
            "respuesta inválida del servidor: se coló una conexión local ajena");
  ASSERT_TRUE(intruso);
  // The intruder gets nothing: its connection is closed.
  std::uint8_t b;
  EXPECT_EQ(::recv(intruso.get(), &b, 1, 0), 0);
}

TEST(Llamada, ElFlujoDelPuenteEsBloqueanteYSinRetardo) {
  fixtures::ServidorEncuentro s;
  s.guionar("ATENDER", fixtures::Guion::responder("UNIDOS"));
  auto r = cl::esperar_tarea_red<cl::FlujoLocal>(cl::atender_llamada(s.servidor(), 3));
  ASSERT_TRUE(r.has_value());
  int nodelay = 0;
  socklen_t largo = sizeof nodelay;
  ASSERT_EQ(::getsockopt(r->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &largo), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(::fcntl(r->get(), F_GETFL) & O_NONBLOCK, 0);
  sockaddr_in par{};
  largo = sizeof par;
  ASSERT_EQ(::getpeername(r->get(), reinterpret_cast<sockaddr*>(&par), &largo), 0);
  EXPECT_EQ(ntohl(par.sin_addr.s_addr), INADDR_LOOPBACK);
}

// A viewer reaches a host by its device ID: the host's registration hears the call, answers
// it, and a whole session (handshake, welcome, frames, input, goodbye) runs over the relay.
TEST(Llamada, UnVisorLlegaAlAnfitrionPorSuIdYLaSesionVaPorElRelevo) {
  fixtures::ServidorEncuentro s;
  auto config = prueba::configuracion_base();
  config.identidad = encuentro::Identidad{{}, ID_ANFITRION};
  prueba::Banco banco(config);
  cl::AjustesRelevo a;
  a.tiempos = tiempos_cortos();

  auto parar = std::make_shared<std::atomic<bool>>(false);
  cl::Registro r;
  r.servidor = s.servidor();
  r.identidad = *config.identidad;
  r.parar = parar;
  r.tiempos = a.tiempos;
  r.llamada = nucleo::anfitrion::manejador_de_llamadas(banco.host, a);
  std::thread registro([r] { cl::registrar_bloqueando(r); });
  ASSERT_TRUE(s.esperar([&] { return !s.registros().empty(); }));

  auto flujo = cl::esperar_tarea_red<cl::FlujoLocal>(cl::llamar_equipo(
      s.servidor(), fmt::format("LLAMAR {} -", ID_ANFITRION), [] {}, a));
  ASSERT_TRUE(flujo.has_value()) << cl::escribir_error_encuentro(flujo.error());
  {
    fixtures::VisorGuion visor{std::move(*flujo)};
    auto b = visor.entrar("123456");
    ASSERT_TRUE(b.has_value()) << b.error().mostrar();
    EXPECT_EQ(b->nombre, "equipo de prueba");
    for (int i = 0; i < 5; ++i) {
      auto v = visor.esperar<nucleo::protocolo::Video>();
      ASSERT_TRUE(v.has_value());
      ASSERT_TRUE(visor.enviar(nucleo::protocolo::Listo{}).has_value());
    }
    ASSERT_TRUE(visor.enviar(nucleo::protocolo::Raton{10, 20}).has_value());
    EXPECT_TRUE(prueba::esperar_que([&] { return !banco.entrada->copia().empty(); }));
    ASSERT_TRUE(visor.enviar(nucleo::protocolo::Adios{}).has_value());
  }
  // The host saw a viewer "por internet", and the session ended.
  EXPECT_TRUE(banco.eventos.esperar([](const auto& v) {
    for (const auto& e : v)
      if (auto* c = std::get_if<nucleo::anfitrion::evento::Conectado>(&e))
        return c->direccion == "por internet";
    return false;
  }));
  EXPECT_TRUE(banco.eventos.esperar([](const auto& v) {
    for (const auto& e : v)
      if (std::holds_alternative<nucleo::anfitrion::evento::Desconectado>(e)) return true;
    return false;
  }));
  parar->store(true);
  registro.join();
}

TEST(Llamada, UnaLlamadaQueNoSePuedeContestarSoloSeAnota) {
  fixtures::ServidorEncuentro s;
  s.guionar("ATENDER", fixtures::Guion::responder("ERROR Llamada desconocida."));
  prueba::Banco banco;
  nucleo::anfitrion::contestar_llamada(banco.host, s.servidor(), cl::Llamada{8, false, {}});
  EXPECT_TRUE(banco.registro.esperar([](const auto& v) {
    for (const auto& l : v)
      if (l.nivel == nucleo::registro::Nivel::Warn &&
          l.texto == "no se pudo contestar una llamada: Llamada desconocida.")
        return true;
    return false;
  }));
  EXPECT_FALSE(banco.host->ocupado.load());
}

// While four calls are being answered, further LLAMADA lines are noted and ignored; a call
// that has finished frees its place.
TEST(Llamada, NoSeContestanMasDeCuatroLlamadasALaVez) {
  fixtures::ServidorEncuentro s;
  std::mutex m;
  std::condition_variable cv;
  bool soltar = false;
  std::atomic<int> empezadas{0}, acabadas{0};
  Buzon<std::string> avisos;
  auto parar = std::make_shared<std::atomic<bool>>(false);
  cl::Registro r;
  r.servidor = s.servidor();
  r.identidad.id = ID_ANFITRION;
  r.parar = parar;
  r.tiempos = tiempos_cortos();
  r.aviso = [&](std::string_view t) { avisos.poner(std::string(t)); };
  r.llamada = [&](std::string, cl::Llamada) {
    ++empezadas;
    std::unique_lock l(m);
    cv.wait(l, [&] { return soltar; });
    ++acabadas;
  };
  std::thread registro([r] { cl::registrar_bloqueando(r); });
  ASSERT_TRUE(s.esperar([&] { return !s.registros().empty(); }));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(s.empujar(ID_ANFITRION, fmt::format("LLAMADA {}", i)));
  auto a5 = avisos.tomar();
  auto a6 = avisos.tomar();
  ASSERT_TRUE(a5 && a6);
  EXPECT_EQ(*a5, "llamada 5 ignorada: ya se están contestando 4");
  EXPECT_EQ(*a6, "llamada 6 ignorada: ya se están contestando 4");
  EXPECT_TRUE(prueba::esperar_que([&] { return empezadas.load() == 4; }));
  {
    std::lock_guard l(m);
    soltar = true;
  }
  cv.notify_all();
  EXPECT_TRUE(prueba::esperar_que([&] { return acabadas.load() == 4; }));
  // The threads give their places back as they end; then a new call is answered again.
  EXPECT_TRUE(prueba::esperar_que([&] { return r.en_curso->load() == 0; }));
  ASSERT_TRUE(s.empujar(ID_ANFITRION, "LLAMADA 7"));
  EXPECT_TRUE(prueba::esperar_que([&] { return empezadas.load() == 5; }));
  EXPECT_EQ(avisos.cuantos(), 0u);
  parar->store(true);
  registro.join();
}

}  // namespace
}  // namespace relevo_prueba
