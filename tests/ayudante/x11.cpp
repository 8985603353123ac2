#include "x11.h"

#include <X11/Xlib.h>

namespace prueba {

bool pintar(const std::string& pantalla) {
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return false;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0xE0A030);
  XFillRectangle(d, DefaultRootWindow(d), gc, 100, 100, 200, 150);
  XSync(d, False);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return true;
}

}  // namespace prueba
