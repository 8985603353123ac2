#include "plataforma/x11.h"

#include <X11/Xlib.h>

#include <mutex>

namespace plataforma::x11 {
namespace {

thread_local TrampaErrores* trampa_actual = nullptr;

// Xlib calls the handler on the thread whose request failed, and each thread has its own
// display, so the trap of that thread is the one to fill.
int manejar_error(Display*, XErrorEvent* e) {
  if (trampa_actual && trampa_actual->codigo_ == 0) trampa_actual->codigo_ = e->error_code;
  return 0;
}

void instalar_manejador() {
  static std::once_flag una;
  std::call_once(una, [] { XSetErrorHandler(manejar_error); });
}

}  // namespace

void CerrarPantalla::operator()(_XDisplay* d) const {
  if (d) XCloseDisplay(d);
}

Pantalla abrir_pantalla(const std::string& nombre) {
  instalar_manejador();
  return Pantalla(XOpenDisplay(nombre.empty() ? nullptr : nombre.c_str()));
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
