#pragma once
// Input of a session: the viewer's pointer, button, wheel and key messages turned into real
// input on this computer (XTest), the probe that tells whether that input can reach the window
// in front, and the thread that reports changes of that answer to the viewer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nucleo/captura.h"
#include "nucleo/error.h"
#include "nucleo/protocolo.h"

namespace nucleo::entrada {

// Time limits of this module.
struct Tiempos {
  // How long after an injected Ctrl+C/X/V the clipboard is looked at.
  std::chrono::milliseconds revision_portapapeles{500};
  // How long that look waits for the clipboard's owner to list its formats.
  std::chrono::milliseconds respuesta_formatos{200};
  // Pause between two block probes of the watch thread.
  std::chrono::milliseconds intervalo_bloqueo{500};
};

// Sends one message through the session's shared channel writer (which takes its lock for
// exactly this message).
using Enviar = std::function<Resultado<void>(const protocolo::Mensaje&)>;

// Scan code (set 1 make code; extended keys carry 0xE0 in the high byte) of a KeyboardEvent.code
// key name; exact, case-sensitive lookup. No value: the key has no equivalent here.
std::optional<std::uint16_t> codigo_de_tecla(std::string_view nombre);

// The Linux input event code (evdev) of a scan code from the key table; the X key code is
// this plus 8.
std::optional<std::uint16_t> evdev_de_escaneo(std::uint16_t escaneo);

// The Meta/Control exchange for a viewer whose `sistema` is MAC: "MetaLeft" <-> "ControlLeft",
// "MetaRight" <-> "ControlRight"; other names are returned as they are.
std::string_view intercambiar_meta(std::string_view nombre);

// Notches of one axis that one Rueda message turns into input; more are dropped, so that a
// single message cannot hold the X connection for tens of thousands of events.
inline constexpr int MUESCAS_POR_RUEDA = 32;

// The input provider of one session: created and used only on the session's input thread.
// Destroying it releases whatever it still holds.
class Inyector {
 public:
  virtual ~Inyector() = default;
  // Applies one message. Raton, Boton, Rueda and Tecla produce input; any other message is
  // accepted and does nothing. A failure is ErrorNucleo::control with the X error's text, and
  // leaves the sets of held keys and buttons as they were.
  virtual Resultado<void> aplicar_evento_entrada(const protocolo::Mensaje& m) = 0;
  // Releases every key and button pressed through this provider; failures are ignored.
  virtual void soltar_todo() = 0;
};

// Creates the input injector of one session over the captured monitor's rectangle, as the
// capture thread keeps it up to date (the pointer follows a change of the screen size).
using ProveedorEntrada = std::function<Resultado<std::unique_ptr<Inyector>>(
    std::shared_ptr<const captura::ZonaCompartida> zona)>;

// Where the X11 injector and probe connect.
struct OpcionesX11 {
  // X display name (":N"); empty means the one in $DISPLAY.
  std::string pantalla;
  Tiempos tiempos{};
};

// The XTest injector on the display's root window. Opens its own X connection; fails (Control)
// when the display cannot be opened or has no XTest.
Resultado<std::unique_ptr<Inyector>> crear_inyector(const captura::Zona& area,
                                                    const OpcionesX11& opciones = {});

// The same, with the capture thread's rectangle: the pointer follows a change of the screen size.
Resultado<std::unique_ptr<Inyector>> crear_inyector(
    std::shared_ptr<const captura::ZonaCompartida> zona, const OpcionesX11& opciones = {});

// `proveedor_entrada` for a host on that display.
ProveedorEntrada proveedor_x11(OpcionesX11 opciones = {});

// ---- Block probe ----

// Whether input can reach the window in front: Protegida while another client holds the
// keyboard, unless an open menu holds it (a pop-up above every other window, none over the
// whole screen); Administrador when the focused window, or the top-level window under the
// pointer, belongs to a root process while this process is not root; otherwise Ninguno. It
// only looks: it never takes the keyboard, so no program sees its focus move and no key is
// lost. Opens (and closes) its own X connection on each call; a display that cannot be opened
// answers Ninguno.
protocolo::MotivoBloqueo sondear_bloqueo(const std::string& pantalla = {});

// `sonda_bloqueo` of a host: a callable that can be shared by any thread.
using SondaBloqueo = std::function<protocolo::MotivoBloqueo()>;
SondaBloqueo sonda_x11(std::string pantalla = {});

// A parked wait that another thread can cut short; used by the watch thread, which the session
// wakes when it ends, before it waits for it.
class Timbre {
 public:
  // Waits up to `tiempo` or until woken; a wake-up before the wait is not lost.
  void esperar(std::chrono::milliseconds tiempo);
  void despertar();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool tocado_ = false;
};

// What the watch thread "tolva-bloqueo" is given.
struct Vigia {
  SondaBloqueo sonda;
  Enviar enviar;
  const std::atomic<bool>* sesion_terminada = nullptr;
  const std::atomic<bool>* detenido = nullptr;  // `detenido` of the host
  // Called after each Bloqueo sent, with the new answer (the host's EventoAnfitrion::Bloqueo).
  std::function<void(protocolo::MotivoBloqueo)> avisar;
  std::shared_ptr<Timbre> timbre;
  Tiempos tiempos{};
};

// Body of the watch thread: probes at once and then every `intervalo_bloqueo`, sends
// Bloqueo{motivo} on every change of the answer (a free state at the start sends nothing), and
// ends when the session has ended, the host is stopped, or a send fails.
void vigilar_bloqueo(const Vigia& vigia);

}  // namespace nucleo::entrada
