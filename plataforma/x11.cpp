#include "plataforma/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <set>

namespace plataforma::x11 {
namespace {

thread_local TrampaErrores* trampa_actual = nullptr;

// Xlib calls the handler on the thread whose request failed, and each thread has its own
// display, so the trap of that thread is the one to fill.
int manejar_error(Display*, XErrorEvent* e) {
  if (trampa_actual && trampa_actual->codigo_ == 0) trampa_actual->codigo_ = e->error_code;
  return 0;
}

std::mutex cerrojo_perdidas;
std::set<Display*> perdidas;

// Called instead of exit() when a connection breaks; returning leaves the display dead.
void al_perder_conexion(Display* d, void*) {
  std::lock_guard l(cerrojo_perdidas);
  perdidas.insert(d);
}

// The message Xlib prints for a broken connection; the exit handler above decides the rest.
int al_error_de_io(Display*) { return 0; }

void instalar_manejador() {
  static std::once_flag una;
  std::call_once(una, [] {
    XSetErrorHandler(manejar_error);
    XSetIOErrorHandler(al_error_de_io);
  });
}

// libXext keeps the Generic Event extension's display list in a global it creates on first
// use and drops when its last display closes, without a lock: two threads adding or closing
// displays at once lose entries or crash. Everything that reaches that list goes through here:
// each extension's first use on a display (which adds the display to it) and the close.
std::mutex cerrojo_extensiones;

void conocer_extensiones(Display* d) {
  std::lock_guard l(cerrojo_extensiones);
  int a, b, c, e;
  XShmQueryExtension(d);
  XRRQueryExtension(d, &a, &b);
  XTestQueryExtension(d, &a, &b, &c, &e);
}

}  // namespace

void CerrarPantalla::operator()(_XDisplay* d) const {
  if (!d) return;
  {
    std::lock_guard l(cerrojo_extensiones);
    XCloseDisplay(d);
  }
  std::lock_guard l(cerrojo_perdidas);
  perdidas.erase(d);
}

Pantalla abrir_pantalla(const std::string& nombre) {
  instalar_manejador();
  Pantalla p(XOpenDisplay(nombre.empty() ? nullptr : nombre.c_str()));
  if (!p) return p;
  XSetIOErrorExitHandler(p.get(), al_perder_conexion, nullptr);
  conocer_extensiones(p.get());
  return p;
}

bool pantalla_perdida(_XDisplay* d) {
  std::lock_guard l(cerrojo_perdidas);
  return perdidas.count(d) > 0;
}

TrampaErrores::TrampaErrores(_XDisplay* d) : d_(d), anterior_(trampa_actual) {
  instalar_manejador();
  XSync(d_, False);
  trampa_actual = this;
}

TrampaErrores::~TrampaErrores() {
  XSync(d_, False);
  trampa_actual = anterior_;
}

int TrampaErrores::error() {
  XSync(d_, False);
  return codigo_;
}

}  // namespace plataforma::x11
