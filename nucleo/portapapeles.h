#pragma once
// Clipboard sync of a session: texts copied on one side become available on the other. The
// rules here are shared by the host's loop and the viewer's; the local clipboard is reached
// through PortapapelesLocal (on X11: the CLIPBOARD selection as UTF8_STRING).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nucleo/error.h"
#include "nucleo/protocolo.h"

namespace nucleo::portapapeles {

// Texts from 1 byte to this many bytes cross between the two sides.
inline constexpr std::size_t LARGO_MAXIMO = 1048576;

// Time limits of this module.
struct Tiempos {
  // How long one round of a loop waits for a text from the other side.
  std::chrono::milliseconds espera_recibido{300};
  // How long a read waits for the selection owner's next answer before the clipboard counts as
  // busy.
  std::chrono::milliseconds respuesta_dueno{1000};
  // How long the owner we run waits for a reader to take the next piece of a long text.
  std::chrono::milliseconds entrega_incremental{5000};
  // How long a text of ours waits, when the clipboard is closed, for the desktop's clipboard
  // manager to take a copy of it.
  std::chrono::milliseconds copia_gestor{2000};
};

enum class FalloLectura {
  NoDisponible,  // no text on the clipboard, or it could not be read or converted
  Ocupado,       // the clipboard could not be reached now (its owner does not answer)
};

// The local clipboard as one loop sees it. Used by one thread at a time.
class PortapapelesLocal {
 public:
  virtual ~PortapapelesLocal() = default;
  // A number that changes whenever the clipboard gets a new owner or content; none when no such
  // number is available.
  virtual std::optional<std::uint32_t> secuencia() = 0;
  // The clipboard's text (UTF-8).
  virtual std::expected<std::string, FalloLectura> leer() = 0;
  // Puts a text on the clipboard; true when it is there now.
  virtual bool poner(const std::string& texto) = 0;
};

// `proveedor_portapapeles` of a host: creates the clipboard of one session, or none.
using ProveedorPortapapeles = std::function<std::unique_ptr<PortapapelesLocal>()>;

// The clipboard of an X display (empty name: $DISPLAY). Reading asks the CLIPBOARD selection's
// owner for UTF8_STRING; writing makes a thread of ours, on its own X connection, own the
// selection and serve it (INCR for texts beyond one request) for as long as it owns it; the
// sequence number counts XFixes owner changes. When it is closed while our text is on the
// clipboard, the desktop's clipboard manager (if any) is asked to keep a copy. Fails (Control)
// when the display cannot be opened.
Resultado<std::unique_ptr<PortapapelesLocal>> abrir_x11(const std::string& pantalla = {},
                                                        const Tiempos& tiempos = {});
ProveedorPortapapeles proveedor_x11(std::string pantalla = {}, Tiempos tiempos = {});

// State of one loop.
struct EstadoPortapapeles {
  std::optional<std::uint32_t> secuencia;  // last clipboard state dealt with
  std::optional<std::string> ultimo;       // last text dealt with (placed or read)
  bool tomar_base = false;                 // next text read is the starting point, not sent
};

EstadoPortapapeles estado_inicial(PortapapelesLocal& local);

// Places a text from the other side (1 byte to LARGO_MAXIMO); others are dropped.
void aplicar_recibido(EstadoPortapapeles& estado, PortapapelesLocal& local, std::string texto);

// What a change check found.
struct Cambio {
  std::optional<std::string> enviar;  // a new local text to send
  std::size_t demasiado_largo = 0;    // length of a new local text too long to send, else 0
};
Cambio revisar_cambio(EstadoPortapapeles& estado, PortapapelesLocal& local);

// The queue of texts received from the other side: many senders, one receiver. It closes when
// every sender is gone.
class Cola;
class ReceptorTextos;

class EmisorTextos {
 public:
  // False when the receiver is gone (the text is dropped).
  bool enviar(std::string texto) const;

 private:
  friend std::pair<EmisorTextos, ReceptorTextos> crear_cola();
  struct Guarda;
  std::shared_ptr<Guarda> guarda_;
};

// What one wait on the queue gave.
struct Recibido {
  enum class Tipo { Texto, Nada, Cerrada } tipo = Tipo::Nada;
  std::string texto;
};

class ReceptorTextos {
 public:
  ReceptorTextos(ReceptorTextos&&) noexcept = default;
  ReceptorTextos& operator=(ReceptorTextos&&) noexcept = default;
  ~ReceptorTextos();
  // esperar_recibido: waits up to `tiempo` for one text.
  Recibido esperar(std::chrono::milliseconds tiempo);

 private:
  friend std::pair<EmisorTextos, ReceptorTextos> crear_cola();
  explicit ReceptorTextos(std::shared_ptr<Cola> cola) : cola_(std::move(cola)) {}
  std::shared_ptr<Cola> cola_;
};

std::pair<EmisorTextos, ReceptorTextos> crear_cola();

// Logs the line about a local text too long to send (length in bytes).
void avisar_demasiado_largo(std::size_t largo);

// The host's loop (thread "tolva-portapapeles"): creates the clipboard with `proveedor`, then
// repeatedly places received texts and sends new local ones with `enviar`, until the queue
// closes or a send fails.
void sincronizar_portapapeles(const ProveedorPortapapeles& proveedor, ReceptorTextos recibidos,
                              const std::function<Resultado<void>(const protocolo::Mensaje&)>& enviar,
                              const Tiempos& tiempos = {});

}  // namespace nucleo::portapapeles
