// The frame loop: the window of unacknowledged frames, refreshes, key frames on request, and
// how a session ends.

#include <sched.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "tests/anfitrion/comun.h"

namespace {

using namespace prueba;

TEST(Cuadros, DosSinConfirmarYLuegoAlRitmoDeLosListo) {
  Banco b;
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  ASSERT_TRUE(v.esperar<pr::Video>());
  ASSERT_TRUE(v.esperar<pr::Video>());
  // The screen keeps changing, but with two frames unacknowledged the loop only waits.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.codificador->cuadros.load(), 2u);
  // After a long wait the next image is taken as the screen is then, without waiting for a
  // change.
  const auto ceros = b.patron->ceros.load();

  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(v.enviar(pr::Listo{}));
    ASSERT_TRUE(v.esperar<pr::Video>());
  }
  EXPECT_GT(b.patron->ceros.load(), ceros);
  EXPECT_EQ(b.codificador->cuadros.load(), 7u);
  ASSERT_TRUE(v.enviar(pr::Adios{}));
  b.esperar_fin();
  EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0),
            (an::evento::Desconectado{"visor de prueba", std::string(an::texto::FIN_VISOR)}));
}

// The thread of this process with that name, or 0.
pid_t hilo_llamado(std::string_view nombre) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string visto;
    std::getline(f, visto);
    if (visto == nombre) return static_cast<pid_t>(std::stoi(e.path().filename().string()));
  }
  return 0;
}

// A viewer that acknowledges every frame the moment it arrives, on a host whose frame loop
// gets little processor time: every thread of the test shares one processor and the frame
// loop runs at the lowest priority, so the viewer's Listo may be handled before the loop
// resumes after its send. Each such Listo must still count: when the viewer then stops
// acknowledging, two frames still come, not one.
TEST(Cuadros, UnVisorQueConfirmaAlInstanteSigueRecibiendo) {
  // Threads started from here on inherit the one processor; the old set comes back at the end.
  struct UnProcesador {
    cpu_set_t antes;
    UnProcesador() {
      ::sched_getaffinity(0, sizeof antes, &antes);
      cpu_set_t uno;
      CPU_ZERO(&uno);
      for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &antes)) {
          CPU_SET(i, &uno);
          break;
        }
      }
      ::sched_setaffinity(0, sizeof uno, &uno);
    }
    ~UnProcesador() { ::sched_setaffinity(0, sizeof antes, &antes); }
  } uno;
  auto c = configuracion_base();
  c.cuadros_por_segundo = an::CUADROS_POR_SEGUNDO_MAXIMO;
  Banco b(c);
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  const pid_t sesion = hilo_llamado("tolva-sesion");
  ASSERT_NE(sesion, 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(sesion), 19), 0);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(v.esperar<pr::Video>()) << "cuadro " << i;
    ASSERT_TRUE(v.enviar(pr::Listo{}));
  }
  ASSERT_TRUE(v.esperar<pr::Video>());
  ASSERT_TRUE(v.esperar<pr::Video>());
  ASSERT_TRUE(v.enviar(pr::Adios{}));
  b.esperar_fin();
}

TEST(Cuadros, PedirClaveValeParaElProximoCuadroAunqueTarde) {
  Banco b;
  b.patron->cambiar = false;  // after the first image the screen stands still
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  auto primero = v.esperar<pr::Video>();
  ASSERT_TRUE(primero);
  EXPECT_TRUE(primero->clave);
  ASSERT_TRUE(v.enviar(pr::Listo{}));
  ASSERT_TRUE(v.enviar(pr::PedirClave{}));
  ASSERT_TRUE(esperar_que([&] { return b.codificador->forzados.load() == 1; }));
  // Several rounds pass with nothing to send; then the screen changes.
  const auto pedidos = b.patron->pedidos.load();
  ASSERT_TRUE(esperar_que([&] { return b.patron->pedidos.load() > pedidos + 3; }));
  b.patron->cambiar = true;
  auto clave = v.esperar<pr::Video>();
  ASSERT_TRUE(clave);
  EXPECT_TRUE(clave->clave);
  ASSERT_TRUE(v.enviar(pr::Listo{}));
  auto normal = v.esperar<pr::Video>();
  ASSERT_TRUE(normal);
  EXPECT_FALSE(normal->clave);
  EXPECT_EQ(b.codificador->forzados.load(), 1u);
}

TEST(Cuadros, DetenerElAnfitrionMandaAdios) {
  Banco b;
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  ASSERT_TRUE(v.esperar<pr::Video>());
  an::detener(*b.host);
  int cuadros = 0;
  ASSERT_TRUE(v.esperar<pr::Adios>(&cuadros));
  EXPECT_TRUE(v.cerrado_sin_mensaje());
  b.esperar_fin();
  EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0).motivo, an::texto::FIN_DETENIDO);
  EXPECT_FALSE(b.host->ocupado.load());
  // Input held by the session is let go when it ends.
  EXPECT_EQ(b.entrada->soltados.load(), 1u);
}

TEST(Cuadros, DetenerDuranteLaAdmision) {
  Banco b;
  auto v = b.conectar();
  ASSERT_TRUE(v.apreton("123456"));
  an::detener(*b.host);
  ASSERT_TRUE(v.hola());
  ASSERT_TRUE(v.esperar<pr::Adios>());
  b.esperar_fin();
  EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0).motivo, an::texto::FIN_DETENIDO);
}

TEST(Cuadros, ConexionQueSeCaeSinAdios) {
  for (bool abrupto : {false, true}) {
    SCOPED_TRACE(abrupto ? "RST" : "FIN");
    Banco b;
    {
      auto v = b.conectar();
      ASSERT_TRUE(v.entrar("123456"));
      ASSERT_TRUE(v.esperar<pr::Video>());
      if (abrupto) v.cortar();
      else v.cerrar();
      b.esperar_fin();
    }
    const auto fin = b.eventos_de<an::evento::Desconectado>();
    ASSERT_EQ(fin.size(), 1u);
    // A close is seen by the input thread first: not a failed frame send. A reset can reach a
    // frame send in flight before the reader, and then the send's text is the right one.
    if (abrupto) {
      EXPECT_THAT(fin[0].motivo, testing::AnyOf(testing::Eq(an::texto::FIN_VISOR),
                                                testing::Eq(an::texto::FIN_CORTE)));
    } else {
      EXPECT_EQ(fin[0].motivo, an::texto::FIN_VISOR);
    }
    EXPECT_FALSE(b.host->ocupado.load());
  }
}

TEST(Cuadros, UnVisorAtascadoNoCuelgaElFinal) {
  auto t = tiempos_cortos();
  t.espera_envio = 200ms;
  Banco b(configuracion_base(), t);
  // Frames bigger than what the sockets buffer, to a viewer that stops reading.
  b.codificador->tamano = 8 << 20;
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  b.esperar_fin();
  EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0).motivo, an::texto::FIN_CORTE);
  EXPECT_FALSE(b.host->ocupado.load());
}

TEST(Cuadros, FallosDeCapturaYDeCodificacionTerminanConSuTexto) {
  for (bool captura : {true, false}) {
    SCOPED_TRACE(captura ? "captura" : "codificación");
    Banco b;
    auto v = b.conectar();
    ASSERT_TRUE(v.entrar("123456"));
    ASSERT_TRUE(v.esperar<pr::Video>());
    if (captura) b.patron->fallar = true;
    else b.codificador->fallar = true;
    // Frames already on their way before the failure are acknowledged too, or the loop would
    // wait for them instead of reaching the failure; the host ends the connection then.
    ASSERT_TRUE(v.enviar(pr::Listo{}));
    while (v.esperar<pr::Video>()) (void)v.enviar(pr::Listo{});
    b.esperar_fin();
    EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0).motivo,
              captura ? "no se pudo capturar la pantalla: la prueba pidió un fallo"
                      : "no se pudo comprimir la pantalla: la prueba pidió un fallo");
    EXPECT_EQ(b.lineas_con("sesión con"), 0);
  }
}

TEST(Cuadros, UnaSesionTrasOtra) {
  Banco b;
  for (int i = 0; i < 6; ++i) {
    auto v = b.conectar();
    ASSERT_TRUE(v.entrar("123456"));
    ASSERT_TRUE(v.esperar<pr::Video>());
    ASSERT_TRUE(v.enviar(pr::Adios{}));
    ASSERT_TRUE(esperar_que([&] { return !b.host->ocupado.load(); }));
  }
  // Finished sessions leave no handles behind once a new one starts (the one before may
  // still be returning).
  std::lock_guard l(b.host->m_sesiones);
  EXPECT_LE(b.host->sesiones.size(), 2u);
}

}  // namespace
