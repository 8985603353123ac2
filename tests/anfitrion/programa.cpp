// The end-to-end host program, driven by the scripted viewer: with the test pattern, and on a
// private X display with the real capture, encoder and injector.

#include <signal.h>

#include "tests/anfitrion/comun.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/xvfb.h"

// Last: Xlib defines names (None, Status) that other headers use.
#include <X11/Xlib.h>

namespace {

using namespace prueba;

const std::string PROGRAMA = std::string(TOLVA_BIN) + "/tolva_anfitrion_prueba";

std::uint16_t puerto_de(fixtures::Proceso& p) {
  const auto linea = p.leer_linea();
  EXPECT_TRUE(linea.has_value());
  if (!linea) return 0;
  const std::string prefijo = "ANFITRION codigo=246810 puerto=";
  EXPECT_EQ(linea->rfind(prefijo, 0), 0u) << *linea;
  return static_cast<std::uint16_t>(std::stoi(linea->substr(prefijo.size())));
}

void parar(fixtures::Proceso& p) {
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.esperar(), 0);
}

TEST(Programa, ConElPatronDePrueba) {
  fixtures::Proceso p(PROGRAMA, {"--puerto", "0", "--codigo", "246810", "--patron"});
  const auto puerto = puerto_de(p);
  ASSERT_NE(puerto, 0);
  {
    auto v = fixtures::VisorGuion::conectar(puerto);
    EXPECT_EQ(rechazo_de(v.entrar("135791").error()), an::texto::CODIGO_EQUIVOCADO);
  }
  {
    auto [v, b] = fixtures::VisorGuion::entrar_cuando_libre(puerto, "246810");
    ASSERT_TRUE(b) << b.error().mostrar();
    EXPECT_EQ(b->codec, pr::codec::JPEG);
    for (int i = 0; i < 3; ++i) {
      auto c = v.esperar<pr::Cuadro>();
      ASSERT_TRUE(c);
      ASSERT_GE(c->jpeg.size(), 3u);
      EXPECT_EQ(c->jpeg[0], 0xFF);
      EXPECT_EQ(c->jpeg[1], 0xD8);
      ASSERT_TRUE(v.enviar(pr::Listo{}));
    }
    ASSERT_TRUE(v.enviar(pr::Adios{}));
  }
  parar(p);
}

TEST(Programa, EnUnaPantallaX) {
  fixtures::Xvfb x(320, 240);
  fixtures::Proceso p(PROGRAMA, {"--puerto", "0", "--codigo", "246810", "--pantalla", x.pantalla()});
  const auto puerto = puerto_de(p);
  ASSERT_NE(puerto, 0);
  auto v = fixtures::VisorGuion::conectar(puerto);
  auto hola = fixtures::hola_de_prueba();
  hola.codecs = pr::codec::JPEG | pr::codec::H264;
  auto b = v.entrar("246810", hola);
  ASSERT_TRUE(b) << b.error().mostrar();
  EXPECT_EQ(b->ancho, 320u);
  EXPECT_EQ(b->alto, 240u);
  EXPECT_EQ(b->codec, pr::codec::H264);
  EXPECT_EQ(b->capacidades, pr::capacidad::BLOQUEO | pr::capacidad::PORTAPAPELES);
  auto video = v.esperar<pr::Video>();
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->clave);
  ASSERT_GE(video->datos.size(), 4u);
  EXPECT_EQ(video->datos[0], 0);
  EXPECT_EQ(video->datos[1], 0);

  // The pointer goes where the viewer says.
  ASSERT_TRUE(v.enviar(pr::Raton{0.5f, 0.25f}));
  Display* d = XOpenDisplay(x.pantalla().c_str());
  ASSERT_NE(d, nullptr);
  int px = -1, py = -1;
  for (int i = 0; i < 500 && !(px == 160 && py == 60); ++i) {
    Window raiz, hijo;
    int wx, wy;
    unsigned mascara;
    XQueryPointer(d, DefaultRootWindow(d), &raiz, &hijo, &px, &py, &wx, &wy, &mascara);
    std::this_thread::sleep_for(10ms);
  }
  XCloseDisplay(d);
  EXPECT_EQ(px, 160);
  EXPECT_EQ(py, 60);
  ASSERT_TRUE(v.enviar(pr::Adios{}));
  parar(p);
}

}  // namespace
