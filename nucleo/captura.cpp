#include "nucleo/captura.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "nucleo/captura/cola.h"
#include "plataforma/hilos.h"

namespace nucleo::captura {

struct ZonaCompartida::Datos {
  mutable std::mutex m;
  Zona z;
};

ZonaCompartida::ZonaCompartida(Zona z) : d_(std::make_unique<Datos>()) { d_->z = z; }
ZonaCompartida::~ZonaCompartida() = default;

Zona ZonaCompartida::leer() const {
  std::lock_guard l(d_->m);
  return d_->z;
}

void ZonaCompartida::poner(Zona z) {
  std::lock_guard l(d_->m);
  d_->z = z;
}

using Arranque = std::variant<Zona, ErrorNucleo>;

struct HiloCaptura::Estado {
  std::shared_ptr<Cola<std::chrono::milliseconds>> pedidos;
  std::shared_ptr<Cola<Respuesta>> respuestas;
  std::thread hilo;
  Zona zona;
  std::shared_ptr<ZonaCompartida> actual;
};

HiloCaptura::HiloCaptura(std::unique_ptr<Estado> e) : e_(std::move(e)) {}
HiloCaptura::HiloCaptura(HiloCaptura&&) noexcept = default;

HiloCaptura& HiloCaptura::operator=(HiloCaptura&& o) noexcept {
  if (this != &o) {
    HiloCaptura viejo(std::move(*this));
    e_ = std::move(o.e_);
  }
  return *this;
}

HiloCaptura::~HiloCaptura() {
  if (!e_) return;
  // Requests first, so the thread ends after the request it is serving; responses last.
  e_->pedidos->cerrar();
  if (e_->hilo.joinable()) e_->hilo.join();
  e_->respuestas->cerrar();
}

const Zona& HiloCaptura::zona() const { return e_->zona; }

std::shared_ptr<const ZonaCompartida> HiloCaptura::zona_actual() const { return e_->actual; }

namespace {

void correr_captura(const ProveedorCaptura& proveedor, Cola<Arranque>& arranque,
                    Cola<std::chrono::milliseconds>& pedidos, Cola<Respuesta>& respuestas,
                    const std::shared_ptr<ZonaCompartida>& actual) {
  auto fuente = (*proveedor)();
  if (!fuente) {
    arranque.poner(std::move(fuente.error()));
    return;
  }
  actual->poner((*fuente)->zona());
  arranque.poner((*fuente)->zona());
  while (auto espera = pedidos.tomar()) {
    auto r = (*fuente)->siguiente_cuadro(*espera);
    actual->poner((*fuente)->zona());
    if (!respuestas.poner(std::move(r))) break;
  }
  // Dropping the source here releases its X resources on the thread that made them.
}

}  // namespace

Resultado<HiloCaptura> arrancar_captura(const ProveedorCaptura& proveedor) {
  auto e = std::make_unique<HiloCaptura::Estado>();
  e->pedidos = std::make_shared<Cola<std::chrono::milliseconds>>();
  e->respuestas = std::make_shared<Cola<Respuesta>>();
  e->actual = std::make_shared<ZonaCompartida>(Zona{});
  auto arranque = std::make_shared<Cola<Arranque>>();
  try {
    e->hilo = plataforma::lanzar_hilo(
        "tolva-captura", [proveedor, arranque, pedidos = e->pedidos, respuestas = e->respuestas,
                          actual = e->actual] {
          correr_captura(proveedor, *arranque, *pedidos, *respuestas, actual);
          arranque->cerrar();
          respuestas->cerrar();
        });
  } catch (const std::system_error& ex) {
    return std::unexpected(ErrorNucleo::red(ex.code()));
  }
  auto* estado = e.get();
  HiloCaptura h(std::move(e));
  auto primero = arranque->tomar();
  if (!primero) return std::unexpected(ErrorNucleo::captura("la captura se detuvo"));
  if (auto* err = std::get_if<ErrorNucleo>(&*primero)) return std::unexpected(std::move(*err));
  estado->zona = std::get<Zona>(*primero);
  return h;
}

Resultado<std::pair<HiloCaptura, Imagen>> primera_imagen(HiloCaptura hilo,
                                                         std::chrono::milliseconds espera) {
  pedir_imagen(hilo, espera);
  auto r = recibir_imagen(hilo);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(ErrorNucleo::captura("la pantalla no entregó ninguna imagen"));
  return std::pair<HiloCaptura, Imagen>(std::move(hilo), std::move(**r));
}

void pedir_imagen(HiloCaptura& hilo, std::chrono::milliseconds espera) {
  hilo.e_->pedidos->poner(espera);
}

Respuesta recibir_imagen(HiloCaptura& hilo) {
  auto r = hilo.e_->respuestas->tomar();
  if (!r) return std::unexpected(ErrorNucleo::captura("la captura se detuvo"));
  return std::move(*r);
}

}  // namespace nucleo::captura
