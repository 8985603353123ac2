#include "nucleo/entrada/ventanas.h"

#include <X11/Xatom.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace nucleo::entrada::ventanas {
namespace {

std::optional<pid_t> leer_pid(Display* d, Window w, Atom pid) {
  Atom tipo = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* datos = nullptr;
  std::optional<pid_t> r;
  if (XGetWindowProperty(d, w, pid, 0, 1, False, XA_CARDINAL, &tipo, &formato, &n, &resto,
                         &datos) == Success &&
      tipo == XA_CARDINAL && formato == 32 && n == 1 && datos) {
    const auto v = *reinterpret_cast<unsigned long*>(datos);
    if (v > 0) r = static_cast<pid_t>(v);
  }
  if (datos) XFree(datos);
  return r;
}

// Breadth-first over a few levels: a window manager's frame holds the client one or two
// levels down.
std::optional<pid_t> buscar_pid(Display* d, Window w, Atom pid, int niveles) {
  if (auto p = leer_pid(d, w, pid)) return p;
  if (niveles == 0) return std::nullopt;
  Window raiz = 0, padre = 0, *hijos = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &raiz, &padre, &hijos, &n)) return std::nullopt;
  std::optional<pid_t> r;
  for (unsigned int i = 0; i < n && !r; ++i) r = buscar_pid(d, hijos[i], pid, niveles - 1);
  if (hijos) XFree(hijos);
  return r;
}

}  // namespace

std::optional<Window> superior(Display* d, Window w) {
  const Window raiz = DefaultRootWindow(d);
  if (w == None || w == PointerRoot || w == raiz) return std::nullopt;
  for (;;) {
    Window r = 0, padre = 0, *hijos = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &padre, &hijos, &n)) return std::nullopt;
    if (hijos) XFree(hijos);
    if (padre == raiz || padre == None) return w;
    w = padre;
  }
}

std::optional<Window> al_frente(Display* d) {
  Window foco = None;
  int revertir = 0;
  XGetInputFocus(d, &foco, &revertir);
  return superior(d, foco);
}

std::optional<Window> bajo_puntero(Display* d) {
  Window raiz = 0, hijo = 0;
  int rx = 0, ry = 0, x = 0, y = 0;
  unsigned int mascara = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &raiz, &hijo, &rx, &ry, &x, &y, &mascara) ||
      hijo == None)
    return std::nullopt;
  return hijo;
}

std::optional<pid_t> pid_de_ventana(Display* d, Window w) {
  const Atom pid = XInternAtom(d, "_NET_WM_PID", False);
  return buscar_pid(d, w, pid, 2);
}

std::optional<std::string> proceso_de_ventana(Display* d, Window w) {
  const auto pid = pid_de_ventana(d, w);
  if (!pid) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *pid), ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return fmt::format("el proceso {}", *pid);
}

}  // namespace nucleo::entrada::ventanas
