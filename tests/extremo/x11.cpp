/*
 * Two kinds of Xlib client, each on a display connection of its own: one owns a full-screen
 * window, the other injects input through XTEST. The window's picture lives in a pixmap set as its
 * background, so painting draws there and then clears the window. Presses wait in the connection's
 * queue until eventos() moves them to a list. Methods that paint or inject end with XSync, so the
 * server has processed their requests before they return.
 */
#include "x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace extremo {

struct ProgramaAnfitrion::Datos {
  Display* d = nullptr;
  Window w = 0;
  Pixmap fondo = 0;
  GC gc = nullptr;
  int ancho = 0, alto = 0;
};

ProgramaAnfitrion::ProgramaAnfitrion(const std::string& pantalla, std::uint32_t fondo) : d_(new Datos) {
  Display* d = d_->d = XOpenDisplay(pantalla.c_str());
  if (!d) throw std::runtime_error("no se pudo abrir " + pantalla);
  const int s = DefaultScreen(d);
  d_->ancho = DisplayWidth(d, s);
  d_->alto = DisplayHeight(d, s);
  d_->w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, d_->ancho, d_->alto, 0, 0, fondo);
  d_->fondo = XCreatePixmap(d, d_->w, d_->ancho, d_->alto, DefaultDepth(d, s));
  d_->gc = XCreateGC(d, d_->fondo, 0, nullptr);
  // The colour is used as a raw pixel value, so 0xRRGGBB holds on a TrueColor visual laid out in
  // that order.
  XSetForeground(d, d_->gc, fondo);
  XFillRectangle(d, d_->fondo, d_->gc, 0, 0, d_->ancho, d_->alto);
  XSetWindowBackgroundPixmap(d, d_->w, d_->fondo);
  XSelectInput(d, d_->w, KeyPressMask | ButtonPressMask | StructureNotifyMask);
  XMapWindow(d, d_->w);
  // MapNotify comes because StructureNotifyMask was selected before mapping. Focusing a window
  // that is not yet viewable is a BadMatch error.
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, d_->w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

ProgramaAnfitrion::~ProgramaAnfitrion() {
  XFreeGC(d_->d, d_->gc);
  XFreePixmap(d_->d, d_->fondo);
  XDestroyWindow(d_->d, d_->w);
  XCloseDisplay(d_->d);
}

void ProgramaAnfitrion::pintar_bloque(int x, int y, int ancho, int alto, std::uint32_t color) {
  XSetForeground(d_->d, d_->gc, color);
  XFillRectangle(d_->d, d_->fondo, d_->gc, x, y, ancho, alto);
  XClearWindow(d_->d, d_->w);
  XSync(d_->d, False);
}

std::uint32_t ProgramaAnfitrion::pixel(int x, int y) {
  // Reading the root window includes whatever windows cover that point. A null image gives 0, the
  // same as black.
  XImage* i = XGetImage(d_->d, DefaultRootWindow(d_->d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!i) return 0;
  const auto p = static_cast<std::uint32_t>(XGetPixel(i, 0, 0) & 0xFFFFFF);
  XDestroyImage(i);
  return p;
}

const std::vector<ProgramaAnfitrion::Evento>& ProgramaAnfitrion::eventos() {
  // The round trip brings in events the server has already generated. The list only grows, and the
  // returned reference sees later additions.
  XSync(d_->d, False);
  while (XPending(d_->d) > 0) {
    XEvent e;
    XNextEvent(d_->d, &e);
    if (e.type == KeyPress) {
      // Index 0 ignores modifiers: Shift with the "a" key is still recorded as "a".
      const KeySym s = XLookupKeysym(&e.xkey, 0);
      const char* nombre = s == NoSymbol ? nullptr : XKeysymToString(s);
      eventos_.push_back({true, nombre ? nombre : "", 0, e.xkey.x, e.xkey.y});
    } else if (e.type == ButtonPress) {
      eventos_.push_back({false, "", e.xbutton.button, e.xbutton.x, e.xbutton.y});
    }
  }
  return eventos_;
}

#define D d_.get()

// Through the product's own opening, which keeps libXext's shared lists whole while the
// window's threads open and close displays of their own.
Manos::Manos(const std::string& pantalla) : d_(plataforma::x11::abrir_pantalla(pantalla)) {
  if (!d_) throw std::runtime_error("no se pudo abrir " + pantalla);
}

Manos::~Manos() = default;

void Manos::enfocar(unsigned long ventana) {
  XRaiseWindow(D, ventana);
  XSetInputFocus(D, ventana, RevertToPointerRoot, CurrentTime);
  XSync(D, False);
}

std::pair<int, int> Manos::en_pantalla(unsigned long ventana, int x, int y) {
  int rx = 0, ry = 0;
  Window hijo;
  XTranslateCoordinates(D, ventana, DefaultRootWindow(D), x, y, &rx, &ry, &hijo);
  return {rx, ry};
}

void Manos::mover(int x, int y) {
  XTestFakeMotionEvent(D, -1, x, y, CurrentTime);
  XSync(D, False);
}

void Manos::clic(unsigned boton) {
  XTestFakeButtonEvent(D, boton, True, CurrentTime);
  XSync(D, False);
  XTestFakeButtonEvent(D, boton, False, CurrentTime);
  XSync(D, False);
}

void Manos::tecla(const std::string& simbolo) {
  // Only the key itself is pressed, without Shift, even when the name is that of a shifted symbol.
  const KeyCode k = XKeysymToKeycode(D, XStringToKeysym(simbolo.c_str()));
  XTestFakeKeyEvent(D, k, True, CurrentTime);
  XSync(D, False);
  XTestFakeKeyEvent(D, k, False, CurrentTime);
  XSync(D, False);
}

#undef D

}  // namespace extremo
