#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "nucleo/entrada.h"
#include "plataforma/hilos.h"
#include "tests/entrada/ventana_prueba.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/xvfb.h"

namespace {

using namespace nucleo;
using protocolo::MotivoBloqueo;

// Another client holding the keyboard, as a screen locker or a menu does.
class Agarre {
 public:
  explicit Agarre(const std::string& pantalla) : d_(plataforma::x11::abrir_pantalla(pantalla)) {
    EXPECT_EQ(pruebas::agarrar_teclado(d_.get()), GrabSuccess);
  }
  void soltar() {
    XUngrabKeyboard(d_.get(), CurrentTime);
    XSync(d_.get(), False);
  }

 private:
  plataforma::x11::Pantalla d_;
};

TEST(Sonda, ProtegidaMientrasOtroTieneElTeclado) {
  fixtures::Xvfb x{320, 240};
  EXPECT_EQ(entrada::sondear_bloqueo(x.pantalla()), MotivoBloqueo::Ninguno);
  Agarre agarre(x.pantalla());
  EXPECT_EQ(entrada::sondear_bloqueo(x.pantalla()), MotivoBloqueo::Protegida);
  EXPECT_EQ(entrada::sonda_x11(x.pantalla())(), MotivoBloqueo::Protegida);
  agarre.soltar();
  EXPECT_EQ(entrada::sondear_bloqueo(x.pantalla()), MotivoBloqueo::Ninguno);
  EXPECT_EQ(entrada::sondear_bloqueo(":59999"), MotivoBloqueo::Ninguno);  // no display
}

// A pop-up (override-redirect) window of a client, mapped on top.
Window emergente(Display* d, int x, int y, unsigned int ancho, unsigned int alto) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, ancho, alto, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

// The focus events a window gets, as any program sees them.
class Foco {
 public:
  Foco(const std::string& pantalla, Window w) : d_(plataforma::x11::abrir_pantalla(pantalla)) {
    XSelectInput(d_.get(), w, FocusChangeMask);
    XSync(d_.get(), False);
  }
  // How many came since the last call.
  int contar() {
    XSync(d_.get(), False);
    int n = 0;
    for (XEvent ev; XPending(d_.get()) > 0;) {
      XNextEvent(d_.get(), &ev);
      if (ev.type == FocusIn || ev.type == FocusOut) ++n;
    }
    return n;
  }

 private:
  plataforma::x11::Pantalla d_;
};

TEST(Sonda, SoloMiraQuienTieneElTeclado) {
  fixtures::Xvfb x{320, 240};
  pruebas::VentanaPrueba frente(x.pantalla());  // the program in front, with the focus
  auto otro = plataforma::x11::abrir_pantalla(x.pantalla());
  Display* f = frente.pantalla();
  Display* o = otro.get();
  Foco foco(x.pantalla(), frente.ventana());
  std::vector<std::pair<Display*, Window>> ventanas;
  auto menu = [&](Display* d) {
    const Window w = emergente(d, 20, 20, 80, 60);
    ventanas.push_back({d, w});
    ASSERT_EQ(pruebas::agarrar_teclado(d, w), GrabSuccess);
  };
  struct Caso {
    const char* que;
    std::function<void()> poner;
    MotivoBloqueo esperado;
  };
  const Caso casos[] = {
      {"nadie tiene el teclado", [] {}, MotivoBloqueo::Ninguno},
      {"un menú del programa al frente", [&] { menu(f); }, MotivoBloqueo::Ninguno},
      {"un menú de otro programa, como un panel", [&] { menu(o); }, MotivoBloqueo::Ninguno},
      {"otro programa sin nada a la vista",
       [&] { ASSERT_EQ(pruebas::agarrar_teclado(o), GrabSuccess); }, MotivoBloqueo::Protegida},
      {"un bloqueo de pantalla con su diálogo encima",
       [&] {
         ventanas.push_back({o, emergente(o, 0, 0, 320, 240)});
         const Window dialogo = emergente(o, 100, 80, 120, 80);
         ventanas.push_back({o, dialogo});
         XSetInputFocus(o, dialogo, RevertToParent, CurrentTime);
         ASSERT_EQ(pruebas::agarrar_teclado(o, dialogo), GrabSuccess);
       },
       MotivoBloqueo::Protegida},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    c.poner();
    (void)foco.contar();  // what the case itself moved
    for (int i = 0; i < 5; ++i) EXPECT_EQ(entrada::sondear_bloqueo(x.pantalla()), c.esperado);
    EXPECT_EQ(foco.contar(), 0);  // the probe moved nobody's focus
    for (Display* d : {f, o}) XUngrabKeyboard(d, CurrentTime);
    for (auto [d, w] : ventanas) XDestroyWindow(d, w);
    ventanas.clear();
    XSetInputFocus(f, frente.ventana(), RevertToPointerRoot, CurrentTime);
    for (Display* d : {f, o}) XSync(d, False);
  }
}

// The probe as an ordinary user, run in a child under the user "nobody".
MotivoBloqueo sondear_como_nadie(const std::string& pantalla) {
  fixtures::Proceso p("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  std::string(TOLVA_BIN) + "/tolva_sonda_bloqueo", pantalla});
  auto linea = p.leer_linea();
  EXPECT_TRUE(linea);
  return static_cast<MotivoBloqueo>(linea ? std::stoi(*linea) : 0);
}

void poner_pid(Display* d, Window w, unsigned long pid) {
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(d, False);
}

TEST(Sonda, AdministradorCuandoLaVentanaEsDeRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  fixtures::Xvfb x{320, 240};
  pruebas::VentanaPrueba ventana(x.pantalla());  // ours (root), in front and under the pointer
  EXPECT_EQ(sondear_como_nadie(x.pantalla()), MotivoBloqueo::Administrador);
  // Root itself is never held back by a root window.
  EXPECT_EQ(entrada::sondear_bloqueo(x.pantalla()), MotivoBloqueo::Ninguno);

  // Under the pointer only: the focus goes elsewhere.
  Display* d = ventana.pantalla();
  XSetInputFocus(d, None, RevertToNone, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(sondear_como_nadie(x.pantalla()), MotivoBloqueo::Administrador);

  // A window of an ordinary user's process does not block.
  fixtures::Proceso normal("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       "sleep", "60"});
  ASSERT_TRUE(pruebas::esperar_usuario(normal.pid(), 65534));
  poner_pid(d, ventana.ventana(), static_cast<unsigned long>(normal.pid()));
  EXPECT_EQ(sondear_como_nadie(x.pantalla()), MotivoBloqueo::Ninguno);
}

// The watch thread with its messages and notices.
class Vigilancia : public ::testing::Test {
 protected:
  fixtures::Xvfb x{320, 240};
  std::atomic<bool> terminada{false}, detenido{false};
  std::mutex m;
  std::condition_variable cv;
  std::vector<MotivoBloqueo> enviados, avisados;
  bool fallar = false;
  std::thread hilo;

  void arrancar() {
    entrada::Vigia v;
    v.sonda = entrada::sonda_x11(x.pantalla());
    v.enviar = [this](const protocolo::Mensaje& msg) -> Resultado<void> {
      std::lock_guard l(m);
      enviados.push_back(std::get<protocolo::Bloqueo>(msg).motivo);
      cv.notify_all();
      if (fallar) return std::unexpected(ErrorNucleo::red("cerrado"));
      return {};
    };
    v.avisar = [this](MotivoBloqueo b) {
      std::lock_guard l(m);
      avisados.push_back(b);
    };
    v.sesion_terminada = &terminada;
    v.detenido = &detenido;
    v.timbre = timbre;
    v.tiempos.intervalo_bloqueo = std::chrono::milliseconds(10);
    hilo = plataforma::lanzar_hilo("tolva-bloqueo", [v] { entrada::vigilar_bloqueo(v); });
  }

  void esperar_envios(std::size_t n) {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return enviados.size() >= n; }));
  }

  void terminar() {
    terminada = true;
    timbre->despertar();
    hilo.join();
  }

  std::shared_ptr<entrada::Timbre> timbre = std::make_shared<entrada::Timbre>();
};

TEST_F(Vigilancia, MandaCadaCambioUnaVez) {
  arrancar();
  Agarre agarre(x.pantalla());
  esperar_envios(1);
  agarre.soltar();
  esperar_envios(2);
  terminar();
  // A free state at the start sends nothing; each change is sent once and noticed once.
  const std::vector<MotivoBloqueo> esperado{MotivoBloqueo::Protegida, MotivoBloqueo::Ninguno};
  EXPECT_EQ(enviados, esperado);
  EXPECT_EQ(avisados, esperado);
}

TEST_F(Vigilancia, TerminaAlFallarElEnvio) {
  fallar = true;
  Agarre agarre(x.pantalla());
  arrancar();
  hilo.join();  // nobody sets terminada: the failed send ends it
  EXPECT_EQ(enviados, std::vector<MotivoBloqueo>{MotivoBloqueo::Protegida});
  EXPECT_TRUE(avisados.empty());
}

TEST_F(Vigilancia, TerminaConElAnfitrionDetenido) {
  detenido = true;
  arrancar();
  hilo.join();
  terminada = true;  // and a session already over never probes
  arrancar();
  hilo.join();
  EXPECT_TRUE(enviados.empty());
}

}  // namespace
