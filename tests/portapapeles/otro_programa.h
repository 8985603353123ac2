/*
 * Plays the other side of clipboard exchanges, on X connections of its own. Text passes to and
 * from xclip through temporary files, and a change of owner is noticed by polling the server. The
 * silent owner reads events only while its caller waits, whereas the manager works on a thread
 * that runs from construction to destruction. Its save takes two steps: SAVE_TARGETS starts a
 * conversion into a property of its own window, and the resulting SelectionNotify makes it take
 * the clipboard and answer the requestor.
 */
#pragma once
// Other X clients on the test's display: xclip (an independent clipboard program) setting or
// reading the CLIPBOARD selection, and an owner that never answers.

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "plataforma/x11.h"
#include "tests/fixtures/proceso.h"

namespace pruebas {

inline std::string archivo_temporal(const std::string& contenido) {
  // A writable array, because mkstemp replaces the X's in place. The file already exists when this
  // returns, and the caller has to unlink it.
  char nombre[] = "/tmp/tolva-portapapeles-XXXXXX";
  const int fd = mkstemp(nombre);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  std::ofstream(nombre, std::ios::binary) << contenido;
  return nombre;
}

// Waits (up to 20 s) until `condicion` holds.
template <typename F>
bool esperar_que(F&& condicion) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condicion()) {
    // Checked only after the condition fails, so the condition runs at least once and a slow one
    // can overrun the limit.
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// xclip owning the selection with a text, for as long as the object lives.
class XclipDueno {
 public:
  XclipDueno(const std::string& pantalla, const std::string& texto,
             const std::string& tipo = "UTF8_STRING")
      : archivo_(archivo_temporal(texto)), d_(plataforma::x11::abrir_pantalla(pantalla)) {
    const Atom clipboard = XInternAtom(d_.get(), "CLIPBOARD", False);
    // The owner before the launch, so that an earlier client still holding the clipboard is not
    // taken for the new xclip.
    const Window antes = XGetSelectionOwner(d_.get(), clipboard);
    // With -quiet xclip stays in the foreground; otherwise it would fork, and the process held
    // here would not be the one that owns the selection.
    proceso_ = std::make_unique<fixtures::Proceso>(
        "xclip", std::vector<std::string>{"-display", pantalla, "-selection", "clipboard", "-t",
                                          tipo, "-quiet", "-i", archivo_});
    if (!esperar_que([&] {
          const Window w = XGetSelectionOwner(d_.get(), clipboard);
          return w != None && w != antes;
        }))
      throw std::runtime_error("xclip no tomó el portapapeles");
  }
  ~XclipDueno() {
    proceso_.reset();
    unlink(archivo_.c_str());
  }

 private:
  std::string archivo_;
  plataforma::x11::Pantalla d_;
  std::unique_ptr<fixtures::Proceso> proceso_;
};

// What xclip reads from the selection as UTF8_STRING; nothing when it fails.
inline std::optional<std::string> leer_con_xclip(const std::string& pantalla) {
  const std::string salida = archivo_temporal("");
  // exec puts xclip in the shell's place, so the status waited for is xclip's own.
  fixtures::Proceso p("/bin/sh", {"-c", "exec xclip -display '" + pantalla +
                                            "' -selection clipboard -t UTF8_STRING -o > '" +
                                            salida + "'"});
  const int estado = p.esperar();
  std::ostringstream s;
  // An empty file sets failbit on s, yet str() still returns an empty string, which keeps an empty
  // text distinct from a failed read.
  s << std::ifstream(salida, std::ios::binary).rdbuf();
  unlink(salida.c_str());
  if (estado != 0) return std::nullopt;
  return s.str();
}

// A client that takes a selection and never answers a request. Owning CLIPBOARD_MANAGER, it
// is a desktop clipboard manager slow to keep the copy of an owner that closes.
class DuenoMudo {
 public:
  explicit DuenoMudo(const std::string& pantalla, const char* seleccion = "CLIPBOARD")
      : d_(plataforma::x11::abrir_pantalla(pantalla)) {
    w_ = XCreateSimpleWindow(d_.get(), DefaultRootWindow(d_.get()), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_.get(), XInternAtom(d_.get(), seleccion, False), w_, CurrentTime);
    XSync(d_.get(), False);
  }
  // Waits (up to 20 s) for a request, which stays unanswered.
  bool esperar_pedido() {
    return esperar_que([&] {
      // Other events are discarded. Each successful wait uses up one request and leaves those
      // behind it queued for the next call.
      for (XEvent ev; XPending(d_.get()) > 0;) {
        XNextEvent(d_.get(), &ev);
        if (ev.type == SelectionRequest) return true;
      }
      return false;
    });
  }

 private:
  plataforma::x11::Pantalla d_;
  Window w_ = None;
};

// A desktop clipboard manager: owns CLIPBOARD_MANAGER, and on SAVE_TARGETS copies the
// clipboard's text (short texts only) and then owns and serves that copy itself.
class GestorPortapapeles {
 public:
  explicit GestorPortapapeles(const std::string& pantalla)
      : d_(plataforma::x11::abrir_pantalla(pantalla)) {
    Display* d = d_.get();
    w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    gestor_ = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    guardar_ = XInternAtom(d, "SAVE_TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    copia_ = XInternAtom(d, "COPIA", False);
    XSetSelectionOwner(d, gestor_, w_, CurrentTime);
    XSync(d, False);
    // Started last: from here on the connection and texto_ are used by the thread alone, until the
    // destructor joins it.
    hilo_ = std::thread([this] { correr(); });
  }
  ~GestorPortapapeles() {
    parar_ = true;
    hilo_.join();
  }

 private:
  // A propiedad of None tells the requestor that the conversion was refused.
  void responder(const XSelectionRequestEvent& r, Atom propiedad) {
    XSelectionEvent s{};
    s.type = SelectionNotify;
    s.requestor = r.requestor;
    s.selection = r.selection;
    s.target = r.target;
    s.property = propiedad;
    s.time = r.time;
    XSendEvent(d_.get(), r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&s));
    XFlush(d_.get());
  }

  void correr() {
    Display* d = d_.get();
    XSelectionRequestEvent pendiente{};
    bool esperando = false;
    while (!parar_) {
      // Polling instead of blocking in XNextEvent lets the loop see parar_ even when no event
      // comes; otherwise the destructor's join could wait forever.
      if (XPending(d) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest && ev.xselectionrequest.selection == gestor_ &&
          ev.xselectionrequest.target == guardar_) {
        // Copied because ev is reused, and the answer goes out only in a later turn of the loop,
        // when the text has arrived.
        pendiente = ev.xselectionrequest;
        esperando = true;
        XConvertSelection(d, clipboard_, utf8_, copia_, w_, CurrentTime);
        XFlush(d);
      } else if (ev.type == SelectionNotify && esperando) {
        Atom tipo;
        int formato;
        unsigned long n, resto;
        unsigned char* datos = nullptr;
        // The length counts 32-bit units, so at most 65536 * 4 = 262144 bytes are read. If the
        // owner refused, the property is None and texto_ keeps its previous value.
        if (ev.xselection.property != None &&
            XGetWindowProperty(d, w_, copia_, 0, 65536, True, AnyPropertyType, &tipo, &formato,
                               &n, &resto, &datos) == Success && datos)
          texto_.assign(reinterpret_cast<char*>(datos), n);
        if (datos) XFree(datos);
        // Ownership is taken before answering: the requestor may close as soon as it hears, and
        // the server handles one connection's requests in order.
        XSetSelectionOwner(d, clipboard_, w_, CurrentTime);
        responder(pendiente, pendiente.property);
        esperando = false;
      } else if (ev.type == SelectionRequest && ev.xselectionrequest.selection == clipboard_) {
        const auto& r = ev.xselectionrequest;
        // Only UTF8_STRING is served; a request for TARGETS is refused too. The property is
        // written before the notification, since the requestor reads it on receiving that.
        if (r.target == utf8_) {
          XChangeProperty(d, r.requestor, r.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(texto_.data()),
                          static_cast<int>(texto_.size()));
          responder(r, r.property);
        } else {
          responder(r, None);
        }
      }
    }
  }

  plataforma::x11::Pantalla d_;
  Window w_ = None;
  Atom clipboard_, gestor_, guardar_, utf8_, copia_;
  std::string texto_;
  std::atomic<bool> parar_{false};
  std::thread hilo_;
};

}  // namespace pruebas
