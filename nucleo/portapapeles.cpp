#include "nucleo/portapapeles.h"

#include <fmt/format.h>

#include "nucleo/registro.h"

namespace nucleo::portapapeles {

constexpr std::string_view OBJETIVO = "tolva_nucleo::portapapeles";

EstadoPortapapeles estado_inicial(PortapapelesLocal& local) {
  EstadoPortapapeles e;
  e.secuencia = local.secuencia();
  if (e.secuencia) return e;  // what is there at the start is never sent
  auto texto = local.leer();
  if (texto)
    e.ultimo = std::move(*texto);
  else if (texto.error() == FalloLectura::Ocupado)
    e.tomar_base = true;
  return e;
}

void aplicar_recibido(EstadoPortapapeles& e, PortapapelesLocal& local, std::string texto) {
  if (texto.empty() || texto.size() > LARGO_MAXIMO) return;
  if (!local.poner(texto)) return;
  e.ultimo = std::move(texto);
  e.tomar_base = false;
}

Cambio revisar_cambio(EstadoPortapapeles& e, PortapapelesLocal& local) {
  const auto nueva = local.secuencia();
  if (e.secuencia && nueva && *e.secuencia == *nueva) return {};
  auto texto = local.leer();
  if (!texto) {
    // A busy clipboard keeps the old number, so the next round reads again.
    if (texto.error() == FalloLectura::NoDisponible) e.secuencia = nueva;
    return {};
  }
  e.secuencia = nueva;
  if (e.tomar_base) {
    e.tomar_base = false;
    e.ultimo = std::move(*texto);
    return {};
  }
  if (texto->empty()) return {};
  if (e.ultimo && *e.ultimo == *texto) return {};  // just received: do not send it back
  e.ultimo = std::move(*texto);
  if (e.ultimo->size() > LARGO_MAXIMO) return {std::nullopt, e.ultimo->size()};
  return {*e.ultimo, 0};
}

// ---- queue ----

class Cola {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> textos;
  bool cerrada = false;   // every sender is gone
  bool sin_receptor = false;
};

struct EmisorTextos::Guarda {
  std::shared_ptr<Cola> cola;
  ~Guarda() {
    if (!cola) return;
    {
      std::lock_guard l(cola->m);
      cola->cerrada = true;
    }
    cola->cv.notify_all();
  }
};

bool EmisorTextos::enviar(std::string texto) const {
  if (!guarda_) return false;
  auto& c = *guarda_->cola;
  {
    std::lock_guard l(c.m);
    if (c.sin_receptor) return false;
    c.textos.push_back(std::move(texto));
  }
  c.cv.notify_one();
  return true;
}

ReceptorTextos::~ReceptorTextos() {
  if (!cola_) return;
  std::lock_guard l(cola_->m);
  cola_->sin_receptor = true;
  cola_->textos.clear();
}

Recibido ReceptorTextos::esperar(std::chrono::milliseconds tiempo) {
  std::unique_lock l(cola_->m);
  cola_->cv.wait_for(l, tiempo, [&] { return !cola_->textos.empty() || cola_->cerrada; });
  if (!cola_->textos.empty()) {
    Recibido r{Recibido::Tipo::Texto, std::move(cola_->textos.front())};
    cola_->textos.pop_front();
    return r;
  }
  if (cola_->cerrada) return {Recibido::Tipo::Cerrada, {}};
  return {};
}

std::pair<EmisorTextos, ReceptorTextos> crear_cola() {
  auto cola = std::make_shared<Cola>();
  EmisorTextos emisor;
  emisor.guarda_ = std::make_shared<EmisorTextos::Guarda>();
  emisor.guarda_->cola = cola;
  return {std::move(emisor), ReceptorTextos(std::move(cola))};
}

// ---- loop ----

void avisar_demasiado_largo(std::size_t largo) {
  registro::escribir(registro::Nivel::Info, OBJETIVO,
                     fmt::format("lo copiado no pasa al otro equipo: es muy largo ({} KB; hasta {} KB)",
                                 largo / 1024, LARGO_MAXIMO / 1024));
}

void sincronizar_portapapeles(const ProveedorPortapapeles& proveedor, ReceptorTextos recibidos,
                              const std::function<Resultado<void>(const protocolo::Mensaje&)>& enviar,
                              const Tiempos& tiempos) {
  auto local = proveedor ? proveedor() : nullptr;
  if (!local) return;
  auto estado = estado_inicial(*local);
  for (;;) {
    auto r = recibidos.esperar(tiempos.espera_recibido);
    if (r.tipo == Recibido::Tipo::Cerrada) return;
    if (r.tipo == Recibido::Tipo::Texto) aplicar_recibido(estado, *local, std::move(r.texto));
    auto cambio = revisar_cambio(estado, *local);
    if (cambio.enviar && !enviar(protocolo::Mensaje{protocolo::Portapapeles{std::move(*cambio.enviar)}}))
      return;
    if (cambio.demasiado_largo) avisar_demasiado_largo(cambio.demasiado_largo);
  }
}

}  // namespace nucleo::portapapeles
