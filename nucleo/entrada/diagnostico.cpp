#include "nucleo/entrada/diagnostico.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "nucleo/entrada/ventanas.h"
#include "nucleo/registro.h"
#include "plataforma/hilos.h"
#include "plataforma/x11.h"
#include "plataforma/x11_eventos.h"

namespace nucleo::entrada {

using Reloj = std::chrono::steady_clock;

struct Trabajo {
  char letra = 'C';
  std::optional<std::string> ventana;
  std::optional<std::uint32_t> antes;  // owner changes seen before the key
  bool anotado = false;                // `antes` has been taken
  bool lanzado = false;
  bool descartado = false;
  Reloj::time_point cuando{};
};

struct Diagnostico::Estado {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Trabajo>> trabajos;
  bool parar = false;
  bool vivo = false;
  int despertador = -1;
  std::chrono::milliseconds espera{};
  std::thread hilo;

  void despertar() {
    const std::uint64_t uno = 1;
    if (write(despertador, &uno, sizeof uno) < 0) { /* the worker wakes on its next round */ }
  }
};

namespace {

constexpr std::string_view OBJETIVO = "tolva_nucleo::entrada::x11";

class Trabajador {
 public:
  Trabajador(plataforma::x11::Pantalla d, Diagnostico::Estado& e, Tiempos t)
      : d_(std::move(d)), e_(e), t_(t) {
    clipboard_ = XInternAtom(d_.get(), "CLIPBOARD", False);
    targets_ = XInternAtom(d_.get(), "TARGETS", False);
    propiedad_ = XInternAtom(d_.get(), "TOLVA_DIAGNOSTICO", False);
    int error = 0;
    if (XFixesQueryExtension(d_.get(), &evento_fixes_, &error)) {
      XFixesSelectSelectionInput(d_.get(), DefaultRootWindow(d_.get()), clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      contador_ = 1;
    }
    ventana_ = XCreateSimpleWindow(d_.get(), DefaultRootWindow(d_.get()), 0, 0, 1, 1, 0, 0, 0);
    XSync(d_.get(), False);
  }

  ~Trabajador() { XDestroyWindow(d_.get(), ventana_); }

  void correr() {
    std::unique_lock l(e_.m);
    while (!e_.parar) {
      l.unlock();
      vaciar();
      l.lock();
      const auto ahora = Reloj::now();
      std::optional<Reloj::time_point> proximo;
      for (auto it = e_.trabajos.begin(); it != e_.trabajos.end();) {
        auto& t = **it;
        if (!t.anotado) {
          l.unlock();
          XSync(d_.get(), False);
          vaciar();
          l.lock();
          t.antes = contador_;
          t.anotado = true;
          e_.cv.notify_all();
        }
        if (t.descartado) {
          it = e_.trabajos.erase(it);
          continue;
        }
        if (t.lanzado && t.cuando <= ahora) {
          auto trabajo = *it;
          it = e_.trabajos.erase(it);
          l.unlock();
          informar(*trabajo);
          l.lock();
          continue;
        }
        if (t.lanzado && (!proximo || t.cuando < *proximo)) proximo = t.cuando;
        ++it;
      }
      int espera = -1;
      if (proximo)
        espera = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*proximo - ahora).count());
      l.unlock();
      pollfd fds[2] = {{ConnectionNumber(d_.get()), POLLIN, 0}, {e_.despertador, POLLIN, 0}};
      if (XPending(d_.get()) == 0) poll(fds, 2, espera);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v = 0;
        if (read(e_.despertador, &v, sizeof v) < 0) { /* nothing to clear */ }
      }
      l.lock();
    }
  }

 private:
  void anotar(const XEvent& ev) {
    if (contador_ && ev.type == evento_fixes_ + XFixesSelectionNotify) ++*contador_;
  }

  void vaciar() {
    plataforma::x11::esperar_evento(
        d_.get(), Reloj::now(), [this](XEvent& e) { anotar(e); }, [](XEvent&) { return false; });
  }

  // How many formats the clipboard's owner offers; none when it does not say.
  std::optional<unsigned long> formatos() {
    XDeleteProperty(d_.get(), ventana_, propiedad_);
    XConvertSelection(d_.get(), clipboard_, targets_, propiedad_, ventana_, CurrentTime);
    XFlush(d_.get());
    auto ev = plataforma::x11::esperar_evento(
        d_.get(), Reloj::now() + t_.respuesta_formatos, [this](XEvent& e) { anotar(e); },
        [&](XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == ventana_; });
    if (!ev || ev->xselection.property == None) return std::nullopt;
    Atom tipo = None;
    int formato = 0;
    unsigned long n = 0, resto = 0;
    unsigned char* datos = nullptr;
    std::optional<unsigned long> r;
    if (XGetWindowProperty(d_.get(), ventana_, propiedad_, 0, 4096, True, AnyPropertyType, &tipo,
                           &formato, &n, &resto, &datos) == Success &&
        formato == 32)
      r = n;
    if (datos) XFree(datos);
    return r;
  }

  void informar(const Trabajo& t) {
    XSync(d_.get(), False);
    vaciar();
    const Window dueno = XGetSelectionOwner(d_.get(), clipboard_);
    std::string estado;
    if (!contador_) {
      estado = "no se puede ver desde aquí";
    } else if (t.letra == 'V') {
      const auto n = dueno == None ? std::optional<unsigned long>(0) : formatos();
      if (!n)
        estado = "no se puede ver desde aquí";
      else if (*n < 1)
        estado = "está vacío";
      else
        estado = fmt::format("tiene {} formatos", *n);
    } else if (t.antes == contador_) {
      estado = fmt::format("no cambió en {} ms", t_.revision_portapapeles.count());
    } else {
      estado = "cambió";
    }
    const std::string ventana = t.ventana ? fmt::format("en {}", *t.ventana) : "sin ventana al frente";
    std::string dueno_texto = "sin dueño";
    if (dueno != None) {
      auto p = ventanas::proceso_de_ventana(d_.get(), dueno);
      dueno_texto = fmt::format("dueño: {}", p ? *p : fmt::format("la ventana {:#x}", dueno));
    }
    registro::escribir(registro::Nivel::Info, OBJETIVO,
                       fmt::format("Ctrl+{} {}: el portapapeles {} ({}{})", t.letra, ventana,
                                   estado, dueno_texto, ""));
  }

  plataforma::x11::Pantalla d_;
  Diagnostico::Estado& e_;
  Tiempos t_;
  Atom clipboard_ = None, targets_ = None, propiedad_ = None;
  Window ventana_ = None;
  int evento_fixes_ = 0;
  std::optional<std::uint32_t> contador_;
};

}  // namespace

Diagnostico::Diagnostico(std::string pantalla, const Tiempos& tiempos)
    : e_(std::make_shared<Estado>()) {
  e_->espera = tiempos.revision_portapapeles;
  e_->despertador = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto d = plataforma::x11::abrir_pantalla(pantalla);
  if (e_->despertador < 0 || !d) {
    registro::escribir(registro::Nivel::Debug, OBJETIVO,
                       "no se pudo revisar el portapapeles: no se pudo abrir la pantalla X");
    return;
  }
  try {
    e_->hilo = plataforma::lanzar_hilo(
        "tolva-portapapeles", [e = e_, d = std::move(d), tiempos]() mutable {
          Trabajador t(std::move(d), *e, tiempos);
          t.correr();
        });
  } catch (const std::system_error& ex) {
    // Only the checks are lost: the keys still go in.
    registro::escribir(registro::Nivel::Debug, OBJETIVO,
                       fmt::format("no se pudo revisar el portapapeles: {}", ex.what()));
    return;
  }
  e_->vivo = true;
}

Diagnostico::~Diagnostico() {
  if (e_->hilo.joinable()) {
    {
      std::lock_guard l(e_->m);
      e_->parar = true;
      e_->cv.notify_all();
    }
    e_->despertar();
    e_->hilo.join();
  }
  if (e_->despertador >= 0) close(e_->despertador);
}

std::optional<Revision> Diagnostico::preparar(char letra, std::optional<std::string> ventana) {
  if (!e_->vivo) return std::nullopt;
  auto t = std::make_shared<Trabajo>();
  t->letra = letra;
  t->ventana = std::move(ventana);
  std::unique_lock l(e_->m);
  e_->trabajos.push_back(t);
  e_->despertar();
  e_->cv.wait(l, [&] { return t->anotado || e_->parar; });
  return Revision{t};
}

void Diagnostico::descartar(const Revision& r) {
  std::lock_guard l(e_->m);
  r.trabajo->descartado = true;
}

void Diagnostico::lanzar(const Revision& r) {
  {
    std::lock_guard l(e_->m);
    r.trabajo->lanzado = true;
    r.trabajo->cuando = Reloj::now() + e_->espera;
  }
  e_->despertar();
}

}  // namespace nucleo::entrada
