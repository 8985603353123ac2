// A whole host session with the real X11 input, block probe and clipboard: a scripted viewer
// moves the pointer, types, copies and is told when input is blocked.
#include <gtest/gtest.h>

#include <X11/extensions/Xrandr.h>

#include "nucleo/captura.h"
#include "nucleo/entrada.h"
#include "nucleo/portapapeles.h"
#include "tests/anfitrion/comun.h"
#include "tests/entrada/ventana_prueba.h"
#include "tests/fixtures/xvfb.h"
#include "tests/portapapeles/otro_programa.h"

namespace {

using namespace prueba;
using pruebas::EventoX;

TEST(SesionX11, PunteroTeclasPortapapelesYBloqueo) {
  fixtures::Xvfb x{1024, 768};
  pruebas::VentanaPrueba ventana(x.pantalla());
  Banco b;
  b.host->proveedor_entrada = nucleo::entrada::proveedor_x11({x.pantalla()});
  b.host->sonda_bloqueo = nucleo::entrada::sonda_x11(x.pantalla());
  b.host->proveedor_portapapeles = nucleo::portapapeles::proveedor_x11(x.pantalla());

  auto v = b.conectar();
  auto bienvenida =
      v.entrar("123456", fixtures::hola_de_prueba(pr::capacidad::BLOQUEO | pr::capacidad::PORTAPAPELES));
  ASSERT_TRUE(bienvenida);
  // The scripted capture shows a 64 x 48 screen at the origin.
  ASSERT_TRUE(v.enviar(pr::Raton{0.5f, 0.25f}));
  ASSERT_TRUE(pruebas::esperar_que([&] { return ventana.puntero() == std::pair{32, 12}; }));

  ASSERT_TRUE(v.enviar(pr::Tecla{"KeyA", true}));
  ASSERT_TRUE(v.enviar(pr::Tecla{"KeyA", false}));
  std::vector<EventoX> vistos;
  ASSERT_TRUE(pruebas::esperar_que([&] {
    for (auto e : ventana.eventos()) vistos.push_back(e);
    return vistos.size() >= 2;
  }));
  EXPECT_EQ(vistos, (std::vector<EventoX>{{KeyPress, 38}, {KeyRelease, 38}}));

  ASSERT_TRUE(v.enviar(pr::Portapapeles{"del visor ✓"}));
  ASSERT_TRUE(pruebas::esperar_que([&] { return pruebas::leer_con_xclip(x.pantalla()) == "del visor ✓"; }));
  pruebas::XclipDueno otro(x.pantalla(), "del anfitrión");
  auto copiado = v.esperar<pr::Portapapeles>();
  ASSERT_TRUE(copiado);
  EXPECT_EQ(copiado->texto, "del anfitrión");

  {
    auto d = plataforma::x11::abrir_pantalla(x.pantalla());
    ASSERT_EQ(pruebas::agarrar_teclado(d.get()), GrabSuccess);
    auto bloqueo = v.esperar<pr::Bloqueo>();
    ASSERT_TRUE(bloqueo);
    EXPECT_EQ(bloqueo->motivo, pr::MotivoBloqueo::Protegida);
  }
  v.enviar(pr::Adios{});
  while (v.recibir()) {
  }
  b.esperar_fin();
}

}  // namespace

namespace {

// After the screen shrinks, the viewer's relative position lands on the new screen: the
// injector reads the rectangle the session's capture thread keeps up to date.
TEST(SesionX11, ElPunteroSigueUnCambioDeTamanoDeLaPantalla) {
  fixtures::Xvfb x{1024, 768};
  pruebas::VentanaPrueba ventana(x.pantalla());
  Banco b;
  b.host->proveedor_captura = nucleo::captura::proveedor_captura({x.pantalla(), {}});
  b.host->proveedor_entrada = nucleo::entrada::proveedor_x11({x.pantalla()});

  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456", fixtures::hola_de_prueba(0)));
  ASSERT_TRUE(v.enviar(pr::Raton{0.5f, 0.5f}));
  ASSERT_TRUE(pruebas::esperar_que([&] { return ventana.puntero() == std::pair{512, 384}; }));

  {
    auto d = plataforma::x11::abrir_pantalla(x.pantalla());
    Window raiz = DefaultRootWindow(d.get());
    XRRScreenResources* r = XRRGetScreenResources(d.get(), raiz);
    ASSERT_GT(r->ncrtc, 0);
    XRRSetCrtcConfig(d.get(), r, r->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(r);
    XRRSetScreenSize(d.get(), raiz, 640, 480, 160, 120);
    XSync(d.get(), False);
  }
  // Take and acknowledge frames until the one of the new size has come; once it has, the
  // capture thread has published the new rectangle and the pointer lands on the new middle.
  bool llego = false;
  for (int i = 0; i < 20 && !llego; ++i) {
    ASSERT_TRUE(v.enviar(pr::Raton{0.5f, 0.5f}));
    llego = esperar_que([&] { return ventana.puntero() == std::pair{320, 240}; }, 500ms);
    if (!llego) {
      auto m = v.recibir();
      ASSERT_TRUE(m);
      if (std::holds_alternative<pr::Video>(*m)) {
        ASSERT_TRUE(v.enviar(pr::Listo{}));
      }
    }
  }
  EXPECT_TRUE(llego);
  v.enviar(pr::Adios{});
}

}  // namespace
