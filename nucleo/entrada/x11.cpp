// The X11 side of input: XTest on the root window, and the block probe.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "nucleo/entrada.h"
#include "nucleo/entrada/diagnostico.h"
#include "nucleo/entrada/ventanas.h"
#include "nucleo/escritorio.h"
#include "nucleo/registro.h"
#include "plataforma/x11.h"

namespace nucleo::entrada {
namespace {

constexpr std::string_view OBJETIVO = "tolva_nucleo::entrada";

constexpr std::uint16_t CONTROL_IZQUIERDO = 0x1D, CONTROL_DERECHO = 0xE01D;
constexpr std::uint16_t ALT_IZQUIERDO = 0x38, ALT_DERECHO = 0xE038;

// One pixel coordinate from a position in 0..1 over [origen, origen + largo).
std::int32_t mapear(float v, std::int32_t origen, std::uint32_t largo) {
  double f = v;
  if (!(f >= 0.0)) f = 0.0;  // also a NaN
  if (f > 1.0) f = 1.0;
  auto c = static_cast<std::int64_t>(std::trunc(f * largo));
  const std::int64_t ultimo = largo == 0 ? 0 : static_cast<std::int64_t>(largo) - 1;
  if (c > ultimo) c = ultimo;
  c += origen;
  constexpr std::int64_t minimo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t maximo = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(c < minimo ? minimo : c > maximo ? maximo : c);
}

std::string texto_error_x(Display* d, int codigo) {
  char buf[256] = {};
  XGetErrorText(d, codigo, buf, sizeof buf);
  return fmt::format("error {} del servidor X ({})", codigo, buf);
}

unsigned int boton_x(protocolo::BotonRaton b) {
  switch (b) {
    case protocolo::BotonRaton::Izquierdo: return 1;
    case protocolo::BotonRaton::Medio: return 2;
    case protocolo::BotonRaton::Derecho: return 3;
  }
  return 1;
}

// A server that took the probe's grab after all would swallow any key injected before it is
// released; the probe and the injectors of this process never overlap, so our own input never
// falls into it.
std::mutex& cerrojo_agarre() {
  static std::mutex m;
  return m;
}

class InyectorX11 final : public Inyector {
 public:
  InyectorX11(plataforma::x11::Pantalla d, const captura::Zona& area,
              std::shared_ptr<const captura::ZonaCompartida> zona, OpcionesX11 opciones)
      : d_(std::move(d)),
        escritorio_(escritorio::leer_escritorio_hilo()),
        area_(area),
        zona_(std::move(zona)),
        opciones_(std::move(opciones)) {
    (void)escritorio::seguir_escritorio_entrada(escritorio_);
    XDisplayKeycodes(d_.get(), &tecla_minima_, &tecla_maxima_);
  }

  ~InyectorX11() override {
    soltar_todo();
    escritorio::restaurar_escritorio(escritorio_);
  }

  Resultado<void> aplicar_evento_entrada(const protocolo::Mensaje& m) override {
    if (auto nombre = escritorio::seguir_escritorio_entrada(escritorio_))
      registro::escribir(registro::Nivel::Debug, OBJETIVO,
                         fmt::format("el control pasó al escritorio «{}»", *nombre));
    if (const auto* r = std::get_if<protocolo::Raton>(&m)) return mover(*r);
    if (const auto* b = std::get_if<protocolo::Boton>(&m)) return boton(*b);
    if (const auto* r = std::get_if<protocolo::Rueda>(&m)) return rueda(*r);
    if (const auto* t = std::get_if<protocolo::Tecla>(&m)) return tecla(*t);
    return {};
  }

  void soltar_todo() override {
    for (auto escaneo : teclas_) (void)fingir_tecla(escaneo, false);
    teclas_.clear();
    for (auto b : botones_)
      (void)fingir_boton(boton_x(static_cast<protocolo::BotonRaton>(b)), false);
    botones_.clear();
  }

 private:
  // Runs one XTest request and waits for the server's verdict.
  template <typename F>
  Resultado<void> pedir(F&& f) {
    std::lock_guard agarre(cerrojo_agarre());
    plataforma::x11::TrampaErrores trampa(d_.get());
    if (!f()) return std::unexpected(ErrorNucleo::control("el servidor X no aceptó la entrada"));
    if (int e = trampa.error()) return std::unexpected(ErrorNucleo::control(texto_error_x(d_.get(), e)));
    return {};
  }

  Resultado<void> fingir_boton(unsigned int b, bool apretar) {
    return pedir([&] { return XTestFakeButtonEvent(d_.get(), b, apretar, CurrentTime); });
  }

  Resultado<void> fingir_tecla(std::uint16_t escaneo, bool apretar) {
    const auto evdev = evdev_de_escaneo(escaneo);
    const int codigo = evdev ? *evdev + 8 : 0;
    if (codigo < tecla_minima_ || codigo > tecla_maxima_)
      return std::unexpected(ErrorNucleo::control(
          fmt::format("el teclado de la pantalla no tiene la tecla {:#x}", escaneo)));
    return pedir([&] {
      return XTestFakeKeyEvent(d_.get(), static_cast<unsigned int>(codigo), apretar, CurrentTime);
    });
  }

  Resultado<void> mover(const protocolo::Raton& r) {
    if (zona_) area_ = zona_->leer();  // the screen may have changed size
    const int x = mapear(r.x, area_.x, area_.ancho);
    const int y = mapear(r.y, area_.y, area_.alto);
    return pedir([&] { return XTestFakeMotionEvent(d_.get(), DefaultScreen(d_.get()), x, y, CurrentTime); });
  }

  Resultado<void> boton(const protocolo::Boton& b) {
    if (auto r = fingir_boton(boton_x(b.boton), b.presionado); !r) return r;
    const auto n = static_cast<std::uint8_t>(b.boton);
    if (b.presionado)
      botones_.insert(n);
    else
      botones_.erase(n);
    return {};
  }

  // One notch is a press and release of the axis' button.
  Resultado<void> muescas(int cuantas, unsigned int negativo, unsigned int positivo) {
    const unsigned int b = cuantas < 0 ? negativo : positivo;
    const int veces = std::min(std::abs(cuantas), MUESCAS_POR_RUEDA);
    return pedir([&] {
      for (int i = 0; i < veces; ++i)
        if (!XTestFakeButtonEvent(d_.get(), b, True, CurrentTime) ||
            !XTestFakeButtonEvent(d_.get(), b, False, CurrentTime))
          return false;
      return true;
    });
  }

  Resultado<void> rueda(const protocolo::Rueda& r) {
    if (r.dy != 0)
      if (auto e = muescas(r.dy, 4, 5); !e) return e;  // a positive dy scrolls down
    if (r.dx != 0) return muescas(r.dx, 6, 7);          // a positive dx scrolls right
    return {};
  }

  Resultado<void> tecla(const protocolo::Tecla& t) {
    const auto escaneo = codigo_de_tecla(t.codigo);
    if (!escaneo) {
      registro::escribir(registro::Nivel::Debug, OBJETIVO,
                         fmt::format("tecla sin equivalente en este sistema: {}", t.codigo));
      return {};
    }
    std::optional<char> letra;
    if (t.presionado && (t.codigo == "KeyC" || t.codigo == "KeyX" || t.codigo == "KeyV") &&
        (teclas_.contains(CONTROL_IZQUIERDO) || teclas_.contains(CONTROL_DERECHO)) &&
        !teclas_.contains(ALT_IZQUIERDO) && !teclas_.contains(ALT_DERECHO))
      letra = t.codigo[3];
    std::optional<Revision> revision;
    if (letra) {
      if (!diagnostico_) diagnostico_ = std::make_unique<Diagnostico>(opciones_.pantalla, opciones_.tiempos);
      auto ventana = ventanas::al_frente(d_.get());
      revision = diagnostico_->preparar(
          *letra, ventana ? ventanas::proceso_de_ventana(d_.get(), *ventana) : std::nullopt);
    }
    if (auto r = fingir_tecla(*escaneo, t.presionado); !r) {
      if (revision) diagnostico_->descartar(*revision);
      return r;
    }
    if (revision) diagnostico_->lanzar(*revision);
    if (t.presionado)
      teclas_.insert(*escaneo);
    else
      teclas_.erase(*escaneo);
    return {};
  }

  plataforma::x11::Pantalla d_;
  escritorio::SeguidorEscritorio escritorio_;
  std::set<std::uint16_t> teclas_;
  std::set<std::uint8_t> botones_;
  captura::Zona area_;
  std::shared_ptr<const captura::ZonaCompartida> zona_;
  OpcionesX11 opciones_;
  int tecla_minima_ = 8, tecla_maxima_ = 255;
  std::unique_ptr<Diagnostico> diagnostico_;
};

// The effective user of a process: 0 is root. EACCES when it may not be read.
std::expected<uid_t, int> usuario_de(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  if (!f) return std::unexpected(errno == 0 ? ENOENT : errno);
  std::string linea;
  while (std::getline(f, linea)) {
    if (linea.rfind("Uid:", 0) != 0) continue;
    std::istringstream campos(linea.substr(4));
    uid_t real = 0, efectivo = 0;
    if (campos >> real >> efectivo) return efectivo;
  }
  return std::unexpected(ENOENT);
}

bool somos_root() {
  static const bool root = geteuid() == 0;
  return root;
}

// The server's time now: the stamp of a change to a property of a window of our own, which
// nobody else watches.
std::optional<Time> hora_del_servidor(Display* d) {
  const Window raiz = DefaultRootWindow(d);
  XSetWindowAttributes atributos{};
  atributos.event_mask = PropertyChangeMask;
  const Window propia = XCreateWindow(d, raiz, 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                      CopyFromParent, CWEventMask, &atributos);
  const Atom nombre = XInternAtom(d, "TOLVA_SONDA", False);
  XChangeProperty(d, propia, nombre, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(d, False);  // the server sends the event before it answers the sync
  std::optional<Time> hora;
  XEvent ev;
  while (XCheckTypedWindowEvent(d, propia, PropertyNotify, &ev)) hora = ev.xproperty.time;
  XDestroyWindow(d, propia);
  return hora;
}

// Whether another client holds the keyboard, found without taking it. A grab stamped later
// than the server's time can never be taken, and the server looks for a holder before it
// looks at the time: it answers AlreadyGrabbed while anyone else holds the keyboard (a core
// or an XInput grab), InvalidTime otherwise. Nobody sees the question: no focus moves, no
// key is lost.
bool teclado_ajeno(Display* d) {
  const auto ahora = hora_del_servidor(d);
  if (!ahora) return false;
  // A quarter of the 32-bit clock ahead: later than now by the server's wrap-around rule.
  Time despues = static_cast<std::uint32_t>(*ahora + (Time{1} << 30));
  if (despues == CurrentTime) despues = 1;
  std::lock_guard agarre(cerrojo_agarre());
  const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, despues);
  if (r == GrabSuccess) {  // a server that does not keep to the rule
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
  }
  return r == AlreadyGrabbed;
}

// A keyboard another client holds blocks input unless a menu holds it, and input then reaches
// the menu. X names no holder, so the sign is what stands on top: pop-ups one can see (mapped
// override-redirect windows with contents) above everything else are an open menu, unless
// one of them covers the whole screen (a screen locker, whose own dialog may stand above it).
// Windows the server keeps for itself, such as a compositor's overlay, are not listed.
bool menu_abierto(Display* d) {
  Window raiz = 0, padre = 0, *hijos = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &raiz, &padre, &hijos, &n)) return false;
  const int ancho = DisplayWidth(d, DefaultScreen(d)), alto = DisplayHeight(d, DefaultScreen(d));
  bool menu = false;
  for (unsigned int i = n; i-- > 0;) {  // top to bottom
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, hijos[i], &a) || a.map_state != IsViewable) continue;
    if (!a.override_redirect || a.c_class != InputOutput) break;
    if (a.x <= 0 && a.y <= 0 && a.x + a.width >= ancho && a.y + a.height >= alto) {
      menu = false;
      break;
    }
    menu = true;
  }
  if (hijos) XFree(hijos);
  return menu;
}

}  // namespace

namespace {

Resultado<std::unique_ptr<Inyector>> crear(const captura::Zona& area,
                                           std::shared_ptr<const captura::ZonaCompartida> zona,
                                           const OpcionesX11& opciones) {
  auto d = plataforma::x11::abrir_pantalla(opciones.pantalla);
  if (!d) return std::unexpected(ErrorNucleo::control("no se pudo abrir la pantalla X"));
  int evento = 0, error = 0, mayor = 0, menor = 0;
  if (!XTestQueryExtension(d.get(), &evento, &error, &mayor, &menor))
    return std::unexpected(ErrorNucleo::control("la pantalla X no tiene la extensión XTEST"));
  return std::make_unique<InyectorX11>(std::move(d), area, std::move(zona), opciones);
}

}  // namespace

Resultado<std::unique_ptr<Inyector>> crear_inyector(const captura::Zona& area,
                                                    const OpcionesX11& opciones) {
  return crear(area, nullptr, opciones);
}

Resultado<std::unique_ptr<Inyector>> crear_inyector(
    std::shared_ptr<const captura::ZonaCompartida> zona, const OpcionesX11& opciones) {
  if (!zona) return std::unexpected(ErrorNucleo::control("no se sabe qué parte de la pantalla se ve"));
  const auto area = zona->leer();
  return crear(area, std::move(zona), opciones);
}

ProveedorEntrada proveedor_x11(OpcionesX11 opciones) {
  return [opciones = std::move(opciones)](std::shared_ptr<const captura::ZonaCompartida> zona) {
    return crear_inyector(std::move(zona), opciones);
  };
}

protocolo::MotivoBloqueo sondear_bloqueo(const std::string& pantalla) {
  using protocolo::MotivoBloqueo;
  auto d = plataforma::x11::abrir_pantalla(pantalla);
  if (!d) return MotivoBloqueo::Ninguno;
  if (teclado_ajeno(d.get()) && !menu_abierto(d.get())) return MotivoBloqueo::Protegida;
  if (somos_root()) return MotivoBloqueo::Ninguno;
  for (auto ventana : {ventanas::al_frente(d.get()), ventanas::bajo_puntero(d.get())}) {
    if (!ventana) continue;
    const auto pid = ventanas::pid_de_ventana(d.get(), *ventana);
    if (!pid || *pid == getpid()) continue;
    const auto usuario = usuario_de(*pid);
    if ((usuario && *usuario == 0) || (!usuario && usuario.error() == EACCES))
      return MotivoBloqueo::Administrador;
  }
  return MotivoBloqueo::Ninguno;
}

SondaBloqueo sonda_x11(std::string pantalla) {
  return [pantalla = std::move(pantalla)] { return sondear_bloqueo(pantalla); };
}

}  // namespace nucleo::entrada
