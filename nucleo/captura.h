#pragma once
// Screen capture for a host session. Each session owns one capture thread, "tolva-captura",
// which holds the capture source; the session thread asks it for one image at a time and gets
// exactly one answer per request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nucleo/error.h"

namespace nucleo::captura {

// Pixels that stay where the capture made them (its shared memory with the X server) instead
// of being copied: the capture does not write there again while a holder keeps them.
struct Prestamo {
  virtual ~Prestamo() = default;
  std::span<const std::uint8_t> bytes;
};

// One captured frame: packed rows from top to bottom, stride ancho × 4, 4 bytes per pixel.
struct Imagen {
  std::vector<std::uint8_t> pixeles;  // empty when `prestamo` holds the bytes
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  // true: B, G, R, A (duplication images); false: R, G, B, A (photos). Alpha is 0xFF, but in a
  // lent image the fourth byte is X's padding, which nobody reads.
  bool bgra = true;
  // The capture vouches that the image is opaque: the fourth byte is not looked at.
  bool opaca = false;
  std::shared_ptr<const Prestamo> prestamo{};

  std::span<const std::uint8_t> bytes() const {
    return prestamo ? prestamo->bytes : std::span<const std::uint8_t>(pixeles);
  }
};

// The captured monitor's rectangle in desktop coordinates.
struct Zona {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  bool operator==(const Zona&) const = default;
};

// The answer to one request: an image, no image (nothing changed), or an error.
using Respuesta = Resultado<std::optional<Imagen>>;

// A capture source. Its operations are called only by the capture thread.
class FuenteCaptura {
 public:
  virtual ~FuenteCaptura() = default;
  // The monitor's rectangle. After a change of the screen size it gives the new one.
  virtual Zona zona() const = 0;
  // One image; `espera` is how long the source may wait for the screen to change.
  virtual Respuesta siguiente_cuadro(std::chrono::milliseconds espera) = 0;
};

// Creates a capture source; runs on the capture thread. Shared and callable from any thread.
using FabricaCaptura = std::function<Resultado<std::unique_ptr<FuenteCaptura>>()>;
using ProveedorCaptura = std::shared_ptr<const FabricaCaptura>;

// Time limits of capture.
struct Tiempos {
  std::chrono::milliseconds primera_espera{3000};    // wait of the first request
  std::chrono::milliseconds reintento_inicial{250};  // first delay between set-up attempts
  std::chrono::milliseconds reintento_maximo{1000};  // the delay doubles up to this
  std::chrono::milliseconds pausa_foto{100};         // a photo sleeps min(espera, this)
};

// Where to capture: the X display (empty: $DISPLAY) and the time limits.
struct OpcionesCaptura {
  std::string pantalla;
  Tiempos tiempos;
};

// The X11 capture source: the primary monitor, changes through XShm + XDamage, photos with
// XGetImage while that is not available. Fails with a Captura error.
Resultado<std::unique_ptr<FuenteCaptura>> iniciar_captura();
Resultado<std::unique_ptr<FuenteCaptura>> iniciar_captura(const OpcionesCaptura& opciones);

// A provider whose body is iniciar_captura with these options.
ProveedorCaptura proveedor_captura(OpcionesCaptura opciones = {});

// The monitor's rectangle as the capture thread last saw it, readable from any thread, so that
// pointer mapping follows a change of the screen size.
class ZonaCompartida {
 public:
  explicit ZonaCompartida(Zona z);
  ~ZonaCompartida();
  Zona leer() const;
  void poner(Zona z);

 private:
  struct Datos;
  std::unique_ptr<Datos> d_;
};

// The session's handle on a running capture thread. Dropping it closes the request queue,
// waits for the thread to end, and only then drops the response queue.
class HiloCaptura {
 public:
  struct Estado;
  explicit HiloCaptura(std::unique_ptr<Estado> e);
  HiloCaptura(HiloCaptura&&) noexcept;
  HiloCaptura& operator=(HiloCaptura&&) noexcept;
  ~HiloCaptura();

  // The source's Zona as reported at start.
  const Zona& zona() const;
  // The current Zona, updated by the capture thread when the screen size changes.
  std::shared_ptr<const ZonaCompartida> zona_actual() const;

 private:
  friend void pedir_imagen(HiloCaptura&, std::chrono::milliseconds);
  friend Respuesta recibir_imagen(HiloCaptura&);
  std::unique_ptr<Estado> e_;
};

// Starts "tolva-captura" with the provider and waits, with no time limit, for its start result.
Resultado<HiloCaptura> arrancar_captura(const ProveedorCaptura& proveedor);

// Sends one request with `espera` (3 s by default) and waits for it: the handle and the first
// image. No image gives "la pantalla no entregó ninguna imagen"; on failure the thread ends.
Resultado<std::pair<HiloCaptura, Imagen>> primera_imagen(
    HiloCaptura hilo, std::chrono::milliseconds espera = Tiempos{}.primera_espera);

// Sends one request without waiting.
void pedir_imagen(HiloCaptura& hilo, std::chrono::milliseconds espera);

// Blocks until the next response; "la captura se detuvo" once the thread has ended.
Respuesta recibir_imagen(HiloCaptura& hilo);

}  // namespace nucleo::captura
