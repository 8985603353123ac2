#pragma once
// What the shell's tests share: one private desktop per test process (an Xvfb display, a
// session bus and a home folder of its own, all made before GTK starts), the main loop turned
// until something holds, scripts run in the page, and the X server's own view of a window:
// its properties and its pixels.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ventana/app.h"
#include "tests/fixtures/bus_sesion.h"
#include "tests/fixtures/xvfb.h"

// Last: Xlib's macros (None, Status, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace prueba {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The desktop of this test process. The home folder and every XDG folder point into a
// temporary folder, so nothing of the machine's own is read or written.
class Escritorio {
 public:
  static Escritorio& del_proceso() {
    static Escritorio e;
    return e;
  }
  const fixtures::Xvfb& x() const { return *x_; }
  const fixtures::BusSesion& bus() const { return *bus_; }
  const fs::path& casa() const { return casa_; }
  // The variables a program started on this desktop gets.
  std::vector<std::string> entorno() const {
    return {"DISPLAY=" + x_->pantalla(),
            "HOME=" + casa_.native(),
            "XDG_CONFIG_HOME=" + (casa_ / ".config").native(),
            "XDG_DATA_HOME=" + (casa_ / ".local/share").native(),
            "XDG_CACHE_HOME=" + (casa_ / ".cache").native(),
            "XDG_RUNTIME_DIR=" + (casa_ / "run").native(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->direccion(),
            "NO_AT_BRIDGE=1",
            "GTK_USE_PORTAL=0",
            "GSETTINGS_BACKEND=memory"};
  }
  // GTK for this process, on this desktop; once.
  void iniciar_gtk() {
    static bool hecho = [this] {
      for (const auto& e : entorno()) {
        const auto igual = e.find('=');
        ::setenv(e.substr(0, igual).c_str(), e.substr(igual + 1).c_str(), 1);
      }
      app::ventana::preparar_entorno_webkit();
      if (!gtk_init_check(nullptr, nullptr)) return false;
      // GLib ends a process whose session bus goes away; this bus goes before the process.
      if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(c, FALSE);
        g_object_unref(c);
      }
      return true;
    }();
    ASSERT_TRUE(hecho) << "GTK no se pudo iniciar en " << x_->pantalla();
  }
  ~Escritorio() {
    std::error_code ec;
    fs::remove_all(casa_, ec);
  }

 private:
  Escritorio() {
    x_ = std::make_unique<fixtures::Xvfb>(1280, 800);
    bus_ = std::make_unique<fixtures::BusSesion>();
    std::string plantilla = (fs::temp_directory_path() / "tolva-ventana-XXXXXX").native();
    if (!::mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp");
    casa_ = plantilla;
    fs::create_directories(casa_ / "run");
    fs::permissions(casa_ / "run", fs::perms::owner_all);
  }
  std::unique_ptr<fixtures::Xvfb> x_;
  std::unique_ptr<fixtures::BusSesion> bus_;
  fs::path casa_;
};

// Turns the main loop until `f` holds or `limite` passes.
inline bool girar_hasta(const std::function<bool()>& f, std::chrono::milliseconds limite = 20s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!f()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline void girar(std::chrono::milliseconds t) {
  girar_hasta([] { return false; }, t);
}

// Runs an async function body in the page's own world and gives its value as JSON, or the
// text of its error.
struct Evaluado {
  std::optional<Json> valor;
  std::string error;
};
inline Evaluado evaluar(WebKitWebView* vista, const std::string& cuerpo, std::chrono::milliseconds limite = 20s) {
  struct Estado {
    bool hecho = false;
    Evaluado r;
  };
  auto* e = new Estado;
  webkit_web_view_call_async_javascript_function(
      vista, cuerpo.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer d) {
        auto* pendiente = static_cast<Estado*>(d);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &error);
        if (v) {
          char* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          pendiente->r.valor = j ? Json::parse(j, nullptr, false) : Json();
          g_free(j);
          g_object_unref(v);
        } else {
          pendiente->r.error = error ? error->message : "sin valor";
          g_clear_error(&error);
        }
        pendiente->hecho = true;
      },
      e);
  const bool hecho = girar_hasta([&] { return e->hecho; }, limite);
  if (!hecho) return {std::nullopt, "la página no contestó"};  // `e` is left to the late callback
  Evaluado r = std::move(e->r);
  delete e;
  return r;
}

// A message to the shell as the page's bridge sends it; the reply object the page gets.
inline Evaluado al_puente(WebKitWebView* vista, const Json& mensaje) {
  return evaluar(vista, fmt::format("return await window.webkit.messageHandlers.tolva.postMessage({});", mensaje.dump()));
}

// A second, independent X client: the server's own answer about windows and pixels.
class ClienteX {
 public:
  explicit ClienteX(const std::string& pantalla) : d_(XOpenDisplay(pantalla.c_str())) {}
  ~ClienteX() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }

  std::vector<std::string> atomos(Window w, const char* propiedad) {
    std::vector<std::string> r;
    Atom tipo;
    int formato;
    unsigned long n, resto;
    unsigned char* datos = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, propiedad, False), 0, 1024, False, XA_ATOM, &tipo, &formato, &n,
                           &resto, &datos) == Success &&
        datos) {
      auto* a = reinterpret_cast<Atom*>(datos);
      for (unsigned long i = 0; i < n; ++i) {
        char* nombre = XGetAtomName(d_, a[i]);
        r.emplace_back(nombre);
        XFree(nombre);
      }
      XFree(datos);
    }
    return r;
  }
  std::optional<unsigned long> cardinal(Window w, const char* propiedad) {
    Atom tipo;
    int formato;
    unsigned long n, resto;
    unsigned char* datos = nullptr;
    std::optional<unsigned long> r;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, propiedad, False), 0, 1, False, XA_CARDINAL, &tipo, &formato, &n,
                           &resto, &datos) == Success &&
        datos && n == 1) {
      r = *reinterpret_cast<unsigned long*>(datos);
    }
    if (datos) XFree(datos);
    return r;
  }
  // The top-level windows of a process, by the pid GTK writes on them.
  std::vector<Window> ventanas_de(pid_t pid) {
    std::vector<Window> r;
    Window raiz, padre, *hijos = nullptr;
    unsigned n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, DefaultRootWindow(d_), &raiz, &padre, &hijos, &n)) return r;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (cardinal(hijos[i], "_NET_WM_PID") == static_cast<unsigned long>(pid) && XGetWindowAttributes(d_, hijos[i], &a) &&
          a.map_state == IsViewable) {
        r.push_back(hijos[i]);
      }
    }
    if (hijos) XFree(hijos);
    return r;
  }
  // The window's pixels as 0xRRGGBB, read from the screen.
  struct Captura {
    int ancho = 0, alto = 0;
    std::vector<std::uint32_t> pixeles;
    std::size_t cuantos(std::uint32_t color) const { return std::count(pixeles.begin(), pixeles.end(), color); }
  };
  Captura capturar(Window w) {
    Captura c;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a)) return c;
    int x = 0, y = 0;
    Window hijo;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &hijo);
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return c;
    c.ancho = a.width;
    c.alto = a.height;
    for (int j = 0; j < a.height; ++j) {
      for (int i = 0; i < a.width; ++i) c.pixeles.push_back(XGetPixel(img, i, j) & 0xFFFFFF);
    }
    XDestroyImage(img);
    return c;
  }
  // Asks the window to close, as a window manager's close button does.
  void pedir_cierre(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  Display* d_;
};

}  // namespace prueba
