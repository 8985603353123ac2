// Files dropped on the window from another program: a drag source of its own speaks XDND to
// the window through the X server, as a file manager does, and the shell queues the dropped
// paths for the page's mandar_soltados.

#include <atomic>
#include <fstream>
#include <mutex>

#include "app/despacho/sistema.h"
#include "app/estado.h"
#include "encuentro/ids.h"
#include "tests/ventana/comun.h"
#include <gdk/gdkx.h>

namespace {

using namespace prueba;
namespace av = app::ventana;

// The other program: one X client that drags a text/uri-list onto a window and drops it
// there, answering the window's request for the data.
class FuenteXdnd {
 public:
  FuenteXdnd(const std::string& pantalla, Window destino, std::string uris)
      : d_(XOpenDisplay(pantalla.c_str())), destino_(destino), uris_(std::move(uris)) {
    fuente_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    a_ = [&](const char* n) { return XInternAtom(d_, n, False); };
    hilo_ = std::thread([this] { arrastrar(); });
  }
  ~FuenteXdnd() {
    fin_ = true;
    hilo_.join();
    XDestroyWindow(d_, fuente_);
    XCloseDisplay(d_);
  }
  bool terminado() const { return terminado_; }
  bool aceptado() const { return aceptado_; }

 private:
  void mensaje(const char* tipo, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = destino_;
    e.xclient.message_type = a_(tipo);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(fuente_);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d_, destino_, False, NoEventMask, &e);
    XFlush(d_);
  }
  // Answers the events that come until `hasta` holds.
  void atender(const std::function<bool()>& hasta) {
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (!hasta() && !fin_ && std::chrono::steady_clock::now() < limite) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) {
          const auto& r = e.xselectionrequest;
          XEvent n{};
          n.xselection.type = SelectionNotify;
          n.xselection.requestor = r.requestor;
          n.xselection.selection = r.selection;
          n.xselection.target = r.target;
          n.xselection.time = r.time;
          n.xselection.property = 0;
          if (r.target == a_("text/uri-list")) {
            XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
            n.xselection.property = r.property;
          }
          XSendEvent(d_, r.requestor, False, NoEventMask, &n);
          XFlush(d_);
        } else if (e.type == ClientMessage && e.xclient.message_type == a_("XdndStatus")) {
          aceptado_ = (e.xclient.data.l[1] & 1) != 0;
          estado_ = true;
        } else if (e.type == ClientMessage && e.xclient.message_type == a_("XdndFinished")) {
          terminado_ = true;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  void arrastrar() {
    XSetSelectionOwner(d_, a_("XdndSelection"), fuente_, CurrentTime);
    mensaje("XdndEnter", 5L << 24, static_cast<long>(a_("text/uri-list")), 0, 0);
    for (int paso = 0; paso < 3; ++paso) {
      estado_ = false;
      mensaje("XdndPosition", 0, (200 + paso * 10) << 16 | 300, CurrentTime, static_cast<long>(a_("XdndActionCopy")));
      atender([&] { return estado_.load(); });
    }
    mensaje("XdndDrop", 0, CurrentTime, 0, 0);
    atender([&] { return terminado_.load(); });
  }

  Display* d_;
  Window destino_;
  Window fuente_ = 0;
  std::string uris_;
  std::function<Atom(const char*)> a_;
  std::thread hilo_;
  std::atomic<bool> fin_{false}, estado_{false}, aceptado_{false}, terminado_{false};
};

TEST(Ventana, ArchivosSoltadosDesdeOtroPrograma) {
  Escritorio::del_proceso().iniciar_gtk();
  av::OpcionesApp o;
  o.argumentos = {"brena-tolva"};
  o.servicio = app::ClienteServicio(Escritorio::del_proceso().casa() / "sin-servicio");
  auto a = av::App::construir(std::move(o));
  ASSERT_TRUE(a) << a.error();
  auto& app = **a;
  ASSERT_TRUE(app.preparar_inicio());
  const std::string id = encuentro::mostrar_id(app.estado().identidad.id);
  ASSERT_TRUE(girar_hasta([&] {
    return evaluar(app.vista(), "return document.getElementById('mi-id')?.textContent ?? null;").valor == Json(id);
  }));
  const Window w = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app.ventana())));
  const fs::path uno = Escritorio::del_proceso().casa() / "uno dos.txt";
  const fs::path otro = Escritorio::del_proceso().casa() / "ñandú.txt";
  std::ofstream(uno) << "1";
  std::ofstream(otro) << "2";
  const std::string lista = app::despacho::uri_de_archivo(uno) + "\r\n" + app::despacho::uri_de_archivo(otro) + "\r\n";
  {
    FuenteXdnd f(Escritorio::del_proceso().x().pantalla(), w, lista);
    ASSERT_TRUE(girar_hasta([&] { return f.terminado(); }));
    EXPECT_TRUE(f.aceptado());
  }
  // A drop that brings no local file still counts as one.
  {
    FuenteXdnd f(Escritorio::del_proceso().x().pantalla(), w, "https://ejemplo.net/x\r\n");
    ASSERT_TRUE(girar_hasta([&] { return f.terminado(); }));
  }
  const auto cola = app.estado().soltados.leer();
  ASSERT_EQ(cola.size(), 2u);
  EXPECT_EQ(cola[0].rutas, (std::vector<fs::path>{uno, otro}));
  EXPECT_TRUE(cola[1].rutas.empty());
  // The page was not sent anywhere by the drop.
  EXPECT_STREQ(webkit_web_view_get_uri(app.vista()), "tolva://app/index.html");
  EXPECT_EQ(app.navegaciones_rechazadas(), 0);
}

}  // namespace
