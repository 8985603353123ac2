#include <gtest/gtest.h>
// Xlib after gtest: its None macro would clash with gtest's own None.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "nucleo/captura.h"
#include "nucleo/registro.h"
#include "plataforma/x11.h"
#include "tests/fixtures/xvfb.h"

namespace {

using namespace nucleo::captura;
using namespace std::chrono_literals;

// A second X client that draws on the root window, as another program would.
class Pintor {
 public:
  // Opened as the product opens its own, since it uses RandR while the capture's threads open
  // and close displays.
  explicit Pintor(const std::string& pantalla)
      : p_(plataforma::x11::abrir_pantalla(pantalla)), d_(p_.get()) {
    EXPECT_NE(d_, nullptr);
    gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
  }
  ~Pintor() {
    XFreeGC(d_, gc_);
  }
  void rectangulo(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, w, h);
    XSync(d_, False);
  }
  // Turns the only output off and shrinks the screen, as a change of display mode does.
  void cambiar_tamano(int w, int h) {
    Window raiz = DefaultRootWindow(d_);
    XRRScreenResources* r = XRRGetScreenResources(d_, raiz);
    ASSERT_GT(r->ncrtc, 0);
    XRRSetCrtcConfig(d_, r, r->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(r);
    XRRSetScreenSize(d_, raiz, w, h, w / 4, h / 4);
    XSync(d_, False);
  }

 private:
  plataforma::x11::Pantalla p_;
  Display* d_;
  GC gc_;
};

// The colour of one pixel as R, G, B, A whatever the image's order; an image the capture
// vouches opaque has alpha 255 whatever its fourth byte holds.
std::array<int, 4> color(const Imagen& im, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &im.bytes()[(std::size_t{y} * im.ancho + x) * 4];
  const int a = im.opaca ? 255 : p[3];
  return im.bgra ? std::array<int, 4>{p[2], p[1], p[0], a} : std::array<int, 4>{p[0], p[1], p[2], a};
}

void dibujar_escena(Pintor& p) {
  p.rectangulo(0, 0, 4000, 4000, 0x000000);
  p.rectangulo(100, 50, 40, 30, 0xFF0000);
  p.rectangulo(300, 200, 20, 10, 0x00FF00);
  p.rectangulo(1023, 767, 1, 1, 0x0000FF);
}

void comprobar_escena(const Imagen& im) {
  ASSERT_EQ(im.ancho, 1024u);
  ASSERT_EQ(im.alto, 768u);
  ASSERT_EQ(im.bytes().size(), std::size_t{1024} * 768 * 4);
  using C = std::array<int, 4>;
  EXPECT_EQ(color(im, 100, 50), (C{255, 0, 0, 255}));
  EXPECT_EQ(color(im, 139, 79), (C{255, 0, 0, 255}));
  EXPECT_EQ(color(im, 140, 79), (C{0, 0, 0, 255}));
  EXPECT_EQ(color(im, 99, 50), (C{0, 0, 0, 255}));
  EXPECT_EQ(color(im, 300, 200), (C{0, 255, 0, 255}));
  EXPECT_EQ(color(im, 319, 209), (C{0, 255, 0, 255}));
  EXPECT_EQ(color(im, 319, 210), (C{0, 0, 0, 255}));
  EXPECT_EQ(color(im, 1023, 767), (C{0, 0, 255, 255}));
  // The encoders take every captured image as opaque; a copied one has its alpha set too.
  EXPECT_TRUE(im.opaca);
  for (std::size_t i = 3; i < im.pixeles.size(); i += 4) ASSERT_EQ(im.pixeles[i], 0xFF);
}

OpcionesCaptura opciones(const fixtures::Xvfb& x) {
  OpcionesCaptura o;
  o.pantalla = x.pantalla();
  o.tiempos.pausa_foto = 0ms;
  return o;
}

Imagen imagen(Respuesta r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().mostrar());
  EXPECT_TRUE(r && *r);
  return r && *r ? std::move(**r) : Imagen{};
}

// The host's capture, input and clipboard threads open and close their own displays at the same
// moments; libXext's shared extension lists must survive that (it crashed or leaked before).
TEST(Pantallas, AbiertasYCerradasEnVariosHilosALaVez) {
  fixtures::Xvfb x(320, 240);
  std::vector<std::thread> hilos;
  std::atomic<int> fallos{0};
  for (int h = 0; h < 6; ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 60; ++i) {
        auto d = plataforma::x11::abrir_pantalla(x.pantalla());
        if (!d) {
          ++fallos;
          return;
        }
        int a, b, c, e;
        if (h % 3 == 0) XRRQueryExtension(d.get(), &a, &b);
        if (h % 3 == 1) XTestQueryExtension(d.get(), &a, &b, &c, &e);
        if (h % 3 == 2) XShmQueryExtension(d.get());
      }
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(fallos, 0);
}

TEST(CapturaX11, DuplicacionDaLosRectangulosEnBgraYDespiertaConElDano) {
  fixtures::Xvfb x;
  Pintor p(x.pantalla());
  dibujar_escena(p);
  auto f = iniciar_captura(opciones(x));
  ASSERT_TRUE(f) << f.error().mostrar();
  EXPECT_EQ((*f)->zona(), (Zona{0, 0, 1024, 768}));

  // The first request after set-up gets the picture even though nothing changed.
  auto im = imagen((*f)->siguiente_cuadro(0ms));
  EXPECT_TRUE(im.bgra);
  comprobar_escena(im);

  // A static screen gives no image.
  auto r = (*f)->siguiente_cuadro(20ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // Drawing during a long wait ends it with the new picture.
  std::thread otro([&] {
    std::this_thread::sleep_for(50ms);
    Pintor q(x.pantalla());
    q.rectangulo(500, 400, 10, 10, 0xFFFFFF);
  });
  auto nueva = imagen((*f)->siguiente_cuadro(std::chrono::minutes(5)));
  otro.join();
  EXPECT_EQ(color(nueva, 505, 405), (std::array<int, 4>{255, 255, 255, 255}));
}

// Duplication images stay in the shared memory the server wrote them into. The capture must
// never write over one that is still held (the encoder keeps the previous image to find an
// unchanged one), however many are held, and once let go the memory serves again. Each image
// shows the shade painted just before it was taken; after a change of size the held ones
// still read as they were.
TEST(CapturaX11, ImagenesRetenidasNoSeSobrescriben) {
  fixtures::Xvfb x(320, 240);
  Pintor p(x.pantalla());
  auto f = iniciar_captura(opciones(x));
  ASSERT_TRUE(f) << f.error().mostrar();
  (void)(*f)->siguiente_cuadro(0ms);
  auto tono = [](int i) { return static_cast<unsigned long>(0x10 * (i % 15 + 1)); };
  auto tomar = [&](int i) {
    p.rectangulo(0, 0, 320, 240, tono(i));
    return imagen((*f)->siguiente_cuadro(5s));
  };
  auto azul = [](const Imagen& im) { return color(im, 160, 120)[2]; };
  std::vector<Imagen> retenidas;
  for (int i = 0; i < 6; ++i) retenidas.push_back(tomar(i));  // more than the capture keeps
  for (int i = 0; i < 6; ++i) EXPECT_EQ(azul(retenidas[i]), int(tono(i))) << i;
  // The previous one held, each new one taken, over and over: the frame loop's way.
  Imagen anterior = tomar(6);
  for (int i = 7; i < 20; ++i) {
    Imagen nueva = tomar(i);
    EXPECT_EQ(azul(anterior), int(tono(i - 1))) << i;
    EXPECT_EQ(azul(nueva), int(tono(i))) << i;
    anterior = std::move(nueva);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(azul(retenidas[i]), int(tono(i))) << i;
  p.cambiar_tamano(200, 100);
  Imagen otra;
  for (int i = 0; i < 3 && otra.ancho != 200; ++i) {
    auto r = (*f)->siguiente_cuadro(100ms);
    ASSERT_TRUE(r);
    if (*r) otra = std::move(**r);
  }
  ASSERT_EQ(otra.ancho, 200u);
  EXPECT_EQ(azul(anterior), int(tono(19)));
  EXPECT_EQ(azul(retenidas[5]), int(tono(5)));
}

TEST(CapturaX11, SinMitShmTomaFotosEnRgba) {
  fixtures::Xvfb x(1024, 768, {"-extension", "MIT-SHM"});
  Pintor p(x.pantalla());
  dibujar_escena(p);
  auto f = iniciar_captura(opciones(x));
  ASSERT_TRUE(f) << f.error().mostrar();
  for (int i = 0; i < 3; ++i) {
    auto im = imagen((*f)->siguiente_cuadro(0ms));
    EXPECT_FALSE(im.bgra);
    comprobar_escena(im);
  }
}

TEST(CapturaX11, IntentosFallidosSeAnotanEn1_20_40) {
  std::mutex m;
  std::vector<std::string> lineas;
  nucleo::registro::instalar_sumidero([&](auto, std::string_view, std::string_view t) {
    std::lock_guard l(m);
    lineas.emplace_back(t);
  });
  {
    fixtures::Xvfb x(320, 240, {"-extension", "MIT-SHM"});
    auto o = opciones(x);
    o.tiempos.reintento_inicial = o.tiempos.reintento_maximo = 0ms;
    auto f = iniciar_captura(o);  // attempt 1
    ASSERT_TRUE(f);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*f)->siguiente_cuadro(0ms));  // 2..41
  }
  nucleo::registro::instalar_sumidero({});
  std::vector<std::string> fallos;
  for (auto& l : lineas)
    if (l.starts_with("Desktop Duplication no anda todavía")) fallos.push_back(l);
  ASSERT_EQ(fallos.size(), 3u);
  EXPECT_EQ(fallos[0], "Desktop Duplication no anda todavía (la pantalla no ofrece MIT-SHM; intento 1): se sigue con fotos");
  EXPECT_NE(fallos[1].find("intento 20)"), std::string::npos);
  EXPECT_NE(fallos[2].find("intento 40)"), std::string::npos);
}

TEST(CapturaX11, CambioDeTamanoCambiaImagenYZona) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "fotos");
    fixtures::Xvfb x(1024, 768,
                     shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    Pintor p(x.pantalla());
    dibujar_escena(p);
    auto f = iniciar_captura(opciones(x));
    ASSERT_TRUE(f);
    comprobar_escena(imagen((*f)->siguiente_cuadro(0ms)));
    p.cambiar_tamano(800, 600);
    p.rectangulo(790, 590, 10, 10, 0x0000FF);
    // The change may take a request to be seen; it must be seen without any further drawing.
    Imagen im;
    for (int i = 0; i < 3 && im.ancho != 800; ++i) {
      auto r = (*f)->siguiente_cuadro(100ms);
      ASSERT_TRUE(r);
      if (*r) im = std::move(**r);
    }
    ASSERT_EQ(im.ancho, 800u);
    ASSERT_EQ(im.alto, 600u);
    EXPECT_EQ(im.bytes().size(), std::size_t{800} * 600 * 4);
    EXPECT_EQ(color(im, 795, 595), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ((*f)->zona(), (Zona{0, 0, 800, 600}));
  }
}

TEST(CapturaX11, ServidorQueSeVaEsErrorDeCapturaYNoTerminaElProceso) {
#ifdef __SANITIZE_THREAD__
  // libX11 unlocks its display lock once too often after a broken connection, which
  // ThreadSanitizer reports inside XPending; the other builds run this test.
  GTEST_SKIP();
#endif
  for (bool shm : {true, false}) {
    auto x = std::make_unique<fixtures::Xvfb>(
        320, 240, shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    auto f = iniciar_captura(opciones(*x));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->siguiente_cuadro(0ms));
    x.reset();
    auto r = (*f)->siguiente_cuadro(std::chrono::minutes(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), nucleo::ErrorNucleo::captura("se perdió la conexión con la pantalla X"));
  }
}

TEST(CapturaX11, PantallaInexistenteEsErrorDeCaptura) {
  OpcionesCaptura o;
  o.pantalla = ":9999";
  auto f = iniciar_captura(o);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().tipo, nucleo::ErrorNucleo::Tipo::Captura);
}

TEST(HiloCapturaX11, PrimeraImagenYPedidosSobreUnaPantallaReal) {
  fixtures::Xvfb x;
  Pintor p(x.pantalla());
  dibujar_escena(p);
  auto h = arrancar_captura(proveedor_captura(opciones(x)));
  ASSERT_TRUE(h) << h.error().mostrar();
  EXPECT_EQ(h->zona(), (Zona{0, 0, 1024, 768}));
  auto pr = primera_imagen(std::move(*h));
  ASSERT_TRUE(pr) << pr.error().mostrar();
  auto& [hilo, im] = *pr;
  comprobar_escena(im);
  pedir_imagen(hilo, 0ms);
  auto r = recibir_imagen(hilo);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The shared Zona follows a change of size seen by the capture thread.
  p.cambiar_tamano(640, 480);
  for (int i = 0; i < 3 && hilo.zona_actual()->leer().ancho != 640; ++i) {
    pedir_imagen(hilo, 100ms);
    ASSERT_TRUE(recibir_imagen(hilo));
  }
  EXPECT_EQ(hilo.zona_actual()->leer(), (Zona{0, 0, 640, 480}));
  EXPECT_EQ(hilo.zona(), (Zona{0, 0, 1024, 768}));
}

}  // namespace
