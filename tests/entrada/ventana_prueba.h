#pragma once
// An X client of the test: a window over the whole screen that has the keyboard focus and
// records the key and button events it gets.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plataforma/x11.h"

namespace pruebas {

// Grabs the keyboard on `w` (default: the root) as a screen locker or a menu does. A block
// probe running meanwhile never holds the keyboard, so this is not tried again.
inline int agarrar_teclado(Display* d, Window w = None) {
  const int r = XGrabKeyboard(d, w == None ? DefaultRootWindow(d) : w, False, GrabModeAsync,
                              GrabModeAsync, CurrentTime);
  XSync(d, False);
  return r;
}

struct EventoX {
  int tipo;             // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned int detalle;  // key code or button
  bool operator==(const EventoX&) const = default;
};

class VentanaPrueba {
 public:
  explicit VentanaPrueba(const std::string& pantalla)
      : d_(plataforma::x11::abrir_pantalla(pantalla)) {
    Display* d = d_.get();
    const int s = DefaultScreen(d);
    w_ = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, DisplayWidth(d, s), DisplayHeight(d, s), 0,
                             0, 0);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(d, w_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            StructureNotifyMask);
    XMapWindow(d, w_);
    for (XEvent ev;;) {
      XNextEvent(d, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(d, w_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
  }

  ~VentanaPrueba() { XDestroyWindow(d_.get(), w_); }

  // Everything received so far (the injector has already waited for the server).
  std::vector<EventoX> eventos() {
    XSync(d_.get(), False);
    while (XPending(d_.get()) > 0) {
      XEvent ev;
      XNextEvent(d_.get(), &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease)
        vistos_.push_back({ev.type, ev.xkey.keycode});
      else if (ev.type == ButtonPress || ev.type == ButtonRelease)
        vistos_.push_back({ev.type, ev.xbutton.button});
    }
    auto r = std::move(vistos_);
    vistos_.clear();
    return r;
  }

  std::pair<int, int> puntero() {
    Window raiz = 0, hijo = 0;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned int m = 0;
    XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &raiz, &hijo, &rx, &ry, &x, &y, &m);
    return {rx, ry};
  }

  // Key codes the server counts as held now.
  std::vector<int> teclas_abajo() {
    char mapa[32] = {};
    XQueryKeymap(d_.get(), mapa);
    std::vector<int> r;
    for (int i = 0; i < 256; ++i)
      if (mapa[i / 8] & (1 << (i % 8))) r.push_back(i);
    return r;
  }

  Display* pantalla() { return d_.get(); }
  Window ventana() const { return w_; }

 private:
  plataforma::x11::Pantalla d_;
  Window w_ = None;
  std::vector<EventoX> vistos_;
};

// Waits (up to 20 s) until a process runs as `uid` (a child changes user after it starts).
inline bool esperar_usuario(int pid, unsigned int uid) {
  for (int i = 0; i < 4000; ++i) {
    struct stat st {};
    const std::string ruta = "/proc/" + std::to_string(pid);
    if (stat(ruta.c_str(), &st) == 0 && st.st_uid == uid) return true;
    usleep(5000);
  }
  return false;
}

// Waits (up to 20 s) until another window owns the CLIPBOARD selection.
inline bool esperar_dueno_distinto(Display* d, Window propia) {
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  for (int i = 0; i < 4000; ++i) {
    const Window w = XGetSelectionOwner(d, clipboard);
    if (w != None && w != propia) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace pruebas
