// The CLIPBOARD selection of an X display as the local clipboard.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "nucleo/portapapeles.h"
#include "nucleo/registro.h"
#include "plataforma/hilos.h"
#include "plataforma/x11.h"
#include "plataforma/x11_eventos.h"

namespace nucleo::portapapeles {
namespace {

constexpr std::string_view OBJETIVO = "tolva_nucleo::portapapeles";
using Reloj = std::chrono::steady_clock;

struct Atomos {
  Atom clipboard, utf8, targets, timestamp, incr, propiedad, gestor, guardar;
  explicit Atomos(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        timestamp(XInternAtom(d, "TIMESTAMP", False)),
        incr(XInternAtom(d, "INCR", False)),
        propiedad(XInternAtom(d, "TOLVA_PORTAPAPELES", False)),
        gestor(XInternAtom(d, "CLIPBOARD_MANAGER", False)),
        guardar(XInternAtom(d, "SAVE_TARGETS", False)) {}
};

using plataforma::x11::esperar_evento;

struct Propiedad {
  Atom tipo = None;
  int formato = 0;
  std::string datos;  // format 8 only
};

// Reads a whole property, then deletes it.
std::optional<Propiedad> tomar_propiedad(Display* d, Window w, Atom p) {
  Propiedad r;
  long desplazamiento = 0;
  for (;;) {
    unsigned long n = 0, resto = 0;
    unsigned char* datos = nullptr;
    if (XGetWindowProperty(d, w, p, desplazamiento, 1L << 20, False, AnyPropertyType, &r.tipo,
                           &r.formato, &n, &resto, &datos) != Success) {
      if (datos) XFree(datos);
      return std::nullopt;
    }
    if (r.formato == 8 && datos) r.datos.append(reinterpret_cast<const char*>(datos), n);
    if (datos) XFree(datos);
    if (r.tipo == None) return std::nullopt;
    if (resto == 0 || r.formato != 8) break;
    desplazamiento += static_cast<long>(n / 4);
  }
  XDeleteProperty(d, w, p);
  return r;
}

// The owner of the selection while a text of ours is on the clipboard: its own X connection
// and thread, serving requests until another client takes the selection (and the long
// transfers it had begun are done) or it is stopped.
class Servidor {
 public:
  static std::unique_ptr<Servidor> arrancar(const std::string& pantalla, std::string texto,
                                            const Tiempos& tiempos, std::string& error) {
    auto d = plataforma::x11::abrir_pantalla(pantalla);
    if (!d) {
      error = "no se pudo abrir la pantalla X";
      return nullptr;
    }
    auto s = std::unique_ptr<Servidor>(new Servidor(std::move(d), std::move(texto), tiempos));
    // The thread comes first and waits: without one the clipboard is left as it was.
    std::promise<bool> tomado;
    try {
      s->hilo_ = plataforma::lanzar_hilo(
          "tolva-portapapeles", [p = s.get(), empezar = tomado.get_future()]() mutable {
            if (empezar.get()) p->correr();
          });
    } catch (const std::system_error& e) {
      error = fmt::format("no hay hilo que lo sirva ({})", e.what());
      return nullptr;
    }
    const bool es_nuestro = s->tomar(error);
    tomado.set_value(es_nuestro);
    if (!es_nuestro) return nullptr;
    return s;
  }

  ~Servidor() {
    parar_ = true;
    const std::uint64_t uno = 1;
    if (write(despertador_, &uno, sizeof uno) < 0) { /* the thread sees parar_ on its next round */ }
    if (hilo_.joinable()) hilo_.join();
    if (ventana_ != None) XDestroyWindow(d_.get(), ventana_);
    close(despertador_);
  }

 private:
  Servidor(plataforma::x11::Pantalla d, std::string texto, const Tiempos& tiempos)
      : d_(std::move(d)), a_(d_.get()), texto_(std::move(texto)), tiempos_(tiempos) {
    despertador_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Longer texts go in pieces (INCR), as a single property change could not carry them.
    trozo_ = std::max<std::size_t>(4096, static_cast<std::size_t>(XMaxRequestSize(d_.get())) * 4 - 1024);
  }

  bool tomar(std::string& error) {
    Display* d = d_.get();
    ventana_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, ventana_, PropertyChangeMask);
    // The server's time now, from an empty property change, marks the start of our ownership.
    XChangeProperty(d, ventana_, a_.propiedad, a_.utf8, 8, PropModeAppend, nullptr, 0);
    auto ev = esperar_evento(d, Reloj::now() + tiempos_.respuesta_dueno, [](XEvent&) {},
                             [&](XEvent& e) {
                               return e.type == PropertyNotify && e.xproperty.window == ventana_;
                             });
    desde_ = ev ? ev->xproperty.time : CurrentTime;
    XSetSelectionOwner(d, a_.clipboard, ventana_, desde_);
    if (XGetSelectionOwner(d, a_.clipboard) != ventana_) {
      error = "otro programa no soltó el portapapeles";
      return false;
    }
    return true;
  }

  struct Entrega {
    Window lector;
    Atom propiedad;
    std::size_t enviado = 0;
    Reloj::time_point limite;
  };

  void correr() {
    Display* d = d_.get();
    // While a clipboard manager takes its copy of our text before we go.
    std::optional<Reloj::time_point> copia_hasta;
    bool copiado = false;
    for (;;) {
      if (parar_ && !copia_hasta) {
        if (!dueno_ || !pedir_copia()) break;
        copia_hasta = Reloj::now() + tiempos_.copia_gestor;
      }
      while (XPending(d) > 0 && (!parar_ || copia_hasta)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest) {
          atender(ev.xselectionrequest);
        } else if (ev.type == SelectionClear && ev.xselectionclear.window == ventana_) {
          dueno_ = false;
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
          seguir_entrega(ev.xproperty.window, ev.xproperty.atom);
        } else if (ev.type == SelectionNotify && ev.xselection.requestor == ventana_ &&
                   ev.xselection.selection == a_.gestor) {
          copiado = true;
        }
      }
      const auto ahora = Reloj::now();
      std::erase_if(entregas_, [&](const Entrega& e) {
        if (e.limite > ahora) return false;
        olvidar_lector(e.lector);
        return true;
      });
      if (copiado || (copia_hasta && ahora >= *copia_hasta)) break;
      if (!parar_ && !dueno_ && entregas_.empty()) break;
      if (parar_ && !copia_hasta) continue;
      int espera = -1;
      auto acotar = [&](Reloj::time_point t) {
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - ahora).count());
        espera = espera < 0 ? ms : std::min(espera, ms);
      };
      for (const auto& e : entregas_) acotar(e.limite);
      if (copia_hasta) acotar(*copia_hasta);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {despertador_, POLLIN, 0}};
      if (XPending(d) == 0) poll(fds, 2, espera);
    }
  }

  // Asks the desktop's clipboard manager, if there is one, to keep our text once we are gone
  // (as a text copied on Windows stays after the program that copied it ends).
  bool pedir_copia() {
    Display* d = d_.get();
    if (XGetSelectionOwner(d, a_.clipboard) != ventana_ || XGetSelectionOwner(d, a_.gestor) == None)
      return false;
    const long lista[] = {static_cast<long>(a_.utf8)};
    XChangeProperty(d, ventana_, a_.propiedad, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(lista), 1);
    XConvertSelection(d, a_.gestor, a_.guardar, a_.propiedad, ventana_, CurrentTime);
    XFlush(d);
    return true;
  }

  void atender(const XSelectionRequestEvent& r) {
    Display* d = d_.get();
    plataforma::x11::TrampaErrores trampa(d);  // a reader that vanished is no concern of ours
    XSelectionEvent respuesta{};
    respuesta.type = SelectionNotify;
    respuesta.display = d;
    respuesta.requestor = r.requestor;
    respuesta.selection = r.selection;
    respuesta.target = r.target;
    respuesta.time = r.time;
    respuesta.property = None;
    const Atom p = r.property == None ? r.target : r.property;  // obsolete readers give none
    if (dueno_ && r.selection == a_.clipboard && r.owner == ventana_) {
      if (r.target == a_.targets) {
        const long lista[] = {static_cast<long>(a_.targets), static_cast<long>(a_.timestamp),
                              static_cast<long>(a_.utf8)};
        XChangeProperty(d, r.requestor, p, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(lista), 3);
        respuesta.property = p;
      } else if (r.target == a_.timestamp) {
        const long t = static_cast<long>(desde_);
        XChangeProperty(d, r.requestor, p, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        respuesta.property = p;
      } else if (r.target == a_.utf8) {
        if (texto_.size() <= trozo_) {
          XChangeProperty(d, r.requestor, p, a_.utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(texto_.data()),
                          static_cast<int>(texto_.size()));
        } else {
          // Watch the reader's deletions first, so no piece request is missed.
          XSelectInput(d, r.requestor, PropertyChangeMask);
          const long largo = static_cast<long>(texto_.size());
          XChangeProperty(d, r.requestor, p, a_.incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&largo), 1);
          std::erase_if(entregas_, [&](const Entrega& e) {
            return e.lector == r.requestor && e.propiedad == p;
          });
          entregas_.push_back({r.requestor, p, 0, Reloj::now() + tiempos_.entrega_incremental});
        }
        respuesta.property = p;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&respuesta));
    if (trampa.error() != 0 && respuesta.property != None)
      std::erase_if(entregas_, [&](const Entrega& e) { return e.lector == r.requestor; });
  }

  // The reader took one piece (deleted the property): the next one, and an empty one at the end.
  void seguir_entrega(Window lector, Atom propiedad) {
    auto it = std::find_if(entregas_.begin(), entregas_.end(), [&](const Entrega& e) {
      return e.lector == lector && e.propiedad == propiedad;
    });
    if (it == entregas_.end()) return;
    Display* d = d_.get();
    plataforma::x11::TrampaErrores trampa(d);
    const std::size_t n = std::min(trozo_, texto_.size() - it->enviado);
    XChangeProperty(d, lector, propiedad, a_.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(texto_.data() + it->enviado),
                    static_cast<int>(n));
    it->enviado += n;
    it->limite = Reloj::now() + tiempos_.entrega_incremental;
    if (n == 0 || trampa.error() != 0) {
      entregas_.erase(it);
      olvidar_lector(lector);
    }
  }

  void olvidar_lector(Window lector) {
    if (std::any_of(entregas_.begin(), entregas_.end(),
                    [&](const Entrega& e) { return e.lector == lector; }))
      return;
    plataforma::x11::TrampaErrores trampa(d_.get());
    XSelectInput(d_.get(), lector, NoEventMask);
  }

  plataforma::x11::Pantalla d_;
  Atomos a_;
  std::string texto_;
  Tiempos tiempos_;
  std::size_t trozo_ = 0;
  Window ventana_ = None;
  Time desde_ = CurrentTime;
  bool dueno_ = true;
  std::vector<Entrega> entregas_;
  int despertador_ = -1;
  std::atomic<bool> parar_{false};
  std::thread hilo_;
};

class PortapapelesX11 final : public PortapapelesLocal {
 public:
  PortapapelesX11(plataforma::x11::Pantalla d, std::string pantalla, const Tiempos& tiempos)
      : d_(std::move(d)), a_(d_.get()), pantalla_(std::move(pantalla)), tiempos_(tiempos) {
    Display* dp = d_.get();
    ventana_ = XCreateSimpleWindow(dp, DefaultRootWindow(dp), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dp, ventana_, PropertyChangeMask);
    int error = 0;
    if (XFixesQueryExtension(dp, &evento_fixes_, &error)) {
      XFixesSelectSelectionInput(dp, DefaultRootWindow(dp), a_.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      contador_ = 1;
    }
    XSync(dp, False);
  }

  ~PortapapelesX11() override {
    servidor_.reset();
    XDestroyWindow(d_.get(), ventana_);
  }

  // Counts the owner changes among the events read while waiting for something else.
  std::function<void(XEvent&)> anotar() {
    return [this](XEvent& ev) {
      // 0 means "no number", so the count skips it when it wraps.
      if (contador_ && ev.type == evento_fixes_ + XFixesSelectionNotify && ++*contador_ == 0)
        contador_ = 1;
    };
  }

  std::optional<std::uint32_t> secuencia() override {
    XSync(d_.get(), False);
    esperar_evento(d_.get(), Reloj::now(), anotar(), [](XEvent&) { return false; });
    return contador_;
  }

  std::expected<std::string, FalloLectura> leer() override {
    Display* d = d_.get();
    if (XGetSelectionOwner(d, a_.clipboard) == None) return std::unexpected(FalloLectura::NoDisponible);
    XDeleteProperty(d, ventana_, a_.propiedad);
    XConvertSelection(d, a_.clipboard, a_.utf8, a_.propiedad, ventana_, CurrentTime);
    auto ev = esperar_evento(d, Reloj::now() + tiempos_.respuesta_dueno, anotar(), [&](XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == ventana_;
    });
    if (!ev) return std::unexpected(FalloLectura::Ocupado);
    if (ev->xselection.property == None) return std::unexpected(FalloLectura::NoDisponible);
    auto p = tomar_propiedad(d, ventana_, a_.propiedad);
    if (!p) return std::unexpected(FalloLectura::NoDisponible);
    std::string texto;
    if (p->tipo == a_.incr) {
      // Our deletion of the INCR property asked for the first piece; an empty piece ends it.
      for (;;) {
        auto nuevo = esperar_evento(d, Reloj::now() + tiempos_.respuesta_dueno, anotar(), [&](XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == ventana_ &&
                 e.xproperty.atom == a_.propiedad && e.xproperty.state == PropertyNewValue;
        });
        if (!nuevo) return std::unexpected(FalloLectura::Ocupado);
        auto trozo = tomar_propiedad(d, ventana_, a_.propiedad);
        if (!trozo || trozo->formato != 8) return std::unexpected(FalloLectura::NoDisponible);
        if (trozo->datos.empty()) break;
        texto += trozo->datos;
      }
    } else if (p->tipo == a_.utf8 && p->formato == 8) {
      texto = std::move(p->datos);
    } else {
      return std::unexpected(FalloLectura::NoDisponible);
    }
    if (auto cero = texto.find('\0'); cero != std::string::npos) texto.resize(cero);
    if (!protocolo::es_utf8(texto)) return std::unexpected(FalloLectura::NoDisponible);
    return texto;
  }

  bool poner(const std::string& texto) override {
    std::string error;
    auto nuevo = Servidor::arrancar(pantalla_, texto, tiempos_, error);
    if (!nuevo) {
      registro::escribir(
          registro::Nivel::Warn, OBJETIVO,
          fmt::format("no se pudo dejar en el portapapeles lo que se copió en el otro equipo: {}", error));
      return false;
    }
    servidor_ = std::move(nuevo);  // the previous owner has already lost the selection
    return true;
  }

 private:

  plataforma::x11::Pantalla d_;
  Atomos a_;
  std::string pantalla_;
  Tiempos tiempos_;
  Window ventana_ = None;
  int evento_fixes_ = 0;
  std::optional<std::uint32_t> contador_;
  std::unique_ptr<Servidor> servidor_;
};

}  // namespace

Resultado<std::unique_ptr<PortapapelesLocal>> abrir_x11(const std::string& pantalla,
                                                        const Tiempos& tiempos) {
  auto d = plataforma::x11::abrir_pantalla(pantalla);
  if (!d) return std::unexpected(ErrorNucleo::control("no se pudo abrir la pantalla X"));
  return std::make_unique<PortapapelesX11>(std::move(d), pantalla, tiempos);
}

ProveedorPortapapeles proveedor_x11(std::string pantalla, Tiempos tiempos) {
  return [pantalla = std::move(pantalla), tiempos]() -> std::unique_ptr<PortapapelesLocal> {
    auto p = abrir_x11(pantalla, tiempos);
    return p ? std::move(*p) : nullptr;
  };
}

}  // namespace nucleo::portapapeles
