// Page output of a viewer session and the message queue to its send thread.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "nucleo/visor.h"
#include "plataforma/hilos.h"

namespace nucleo::visor {

namespace {

using Json = nlohmann::ordered_json;

std::string_view nombre_motivo(protocolo::MotivoBloqueo m) {
  switch (m) {
    case protocolo::MotivoBloqueo::Administrador: return "administrador";
    case protocolo::MotivoBloqueo::Protegida: return "protegida";
    default: return "ninguno";
  }
}

// Paths and texts from the host may hold bytes that are not UTF-8: they are replaced, never
// allowed to make the JSON writer fail.
std::string json_texto(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Bytes armar_cuadro(ClaseCuadro clase, const Bytes& datos) {
  Bytes m;
  m.reserve(datos.size() + 1);
  m.push_back(static_cast<std::uint8_t>(clase));
  m.insert(m.end(), datos.begin(), datos.end());
  return m;
}

std::string json_evento(const SucesoVisor& s) {
  Json j;
  if (auto* c = std::get_if<suceso::Carpeta>(&s)) {
    j["tipo"] = "carpeta";
    j["ruta"] = c->ruta;
    j["padre"] = c->padre;
    Json entradas = Json::array();
    for (const auto& e : c->entradas) {
      Json x;
      x["nombre"] = e.nombre;
      x["carpeta"] = e.carpeta;
      x["tamano"] = e.tamano;
      entradas.push_back(std::move(x));
    }
    j["entradas"] = std::move(entradas);
    j["error"] = c->error;
  } else if (auto* a = std::get_if<suceso::Archivo>(&s)) {
    j["tipo"] = "archivo";
    j["id"] = a->id;
    j["nombre"] = a->nombre;
    j["haciaAlla"] = a->hacia_alla;
    std::uint64_t hecho = 0, total = 0;
    Json ruta = nullptr, error = nullptr;
    std::string_view estado;
    if (auto* av = std::get_if<Avance>(&a->estado)) {
      estado = "avance";
      hecho = av->hecho;
      total = av->total;
    } else if (auto* l = std::get_if<Listo>(&a->estado)) {
      estado = "listo";
      if (l->ruta) ruta = l->ruta->string();
    } else {
      estado = "fallo";
      error = std::get<Fallo>(a->estado).error;
    }
    j["estado"] = estado;
    j["hecho"] = hecho;
    j["total"] = total;
    j["ruta"] = std::move(ruta);
    j["error"] = std::move(error);
  } else if (auto* b = std::get_if<suceso::Bloqueo>(&s)) {
    j["tipo"] = "bloqueo";
    j["motivo"] = nombre_motivo(b->motivo);
  } else {
    return {};
  }
  return json_texto(j);
}

void emitir_suceso(SalidaVisor& salida, SucesoVisor s) {
  auto mandar = [](const std::unique_ptr<CanalPagina>& c, auto&& f) {
    if (c) (void)f(*c);
  };
  if (auto* c = std::get_if<suceso::Cuadro>(&s)) {
    mandar(salida.cuadros, [&](CanalPagina& p) { return p.enviar_bytes(armar_cuadro(ClaseCuadro::Jpeg, c->jpeg)); });
  } else if (auto* v = std::get_if<suceso::Video>(&s)) {
    auto clase = v->clave ? ClaseCuadro::VideoClave : ClaseCuadro::Video;
    mandar(salida.cuadros, [&](CanalPagina& p) { return p.enviar_bytes(armar_cuadro(clase, v->datos)); });
  } else if (std::holds_alternative<suceso::Directa>(s)) {
    mandar(salida.cuadros, [](CanalPagina& p) {
      return p.enviar_bytes(Bytes{static_cast<std::uint8_t>(ClaseCuadro::Directa)});
    });
  } else if (auto* f = std::get_if<suceso::Fin>(&s)) {
    mandar(salida.fin, [&](CanalPagina& p) { return p.enviar_json(json_texto(Json(f->texto))); });
  } else {
    mandar(salida.eventos, [&](CanalPagina& p) { return p.enviar_json(json_evento(s)); });
  }
}

Sumidero reenviar_suceso(std::shared_ptr<SalidaVisor> salida) {
  return [salida = std::move(salida)](SucesoVisor s) {
    std::lock_guard l(salida->m);
    emitir_suceso(*salida, std::move(s));
  };
}

std::function<void()> avisar_directa(std::shared_ptr<SalidaVisor> salida) {
  auto hecho = std::make_shared<std::atomic<bool>>(false);
  return [salida = std::move(salida), hecho] {
    if (hecho->exchange(true)) return;
    // The page lock can be held through a slow page send; a network worker must not wait
    // for it. The thread ends on its own once the notice is out.
    try {
      plataforma::lanzar_hilo("tolva-directa", [salida] {
        std::lock_guard l(salida->m);
        emitir_suceso(*salida, suceso::Directa{});
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the notice is lost; the session itself is unaffected.
    }
  };
}

// ---------------------------------------------------------------- queue

class ColaMensajes {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::deque<Mensaje> mensajes;
  std::size_t emisores = 0;
  bool receptor_vivo = true;
};

std::pair<EmisorMensajes, ReceptorMensajes> crear_cola_mensajes() {
  auto c = std::make_shared<ColaMensajes>();
  c->emisores = 1;
  EmisorMensajes e;
  e.cola_ = c;
  return {std::move(e), ReceptorMensajes(c)};
}

EmisorMensajes::EmisorMensajes(const EmisorMensajes& o) : cola_(o.cola_) {
  if (cola_) {
    std::lock_guard l(cola_->m);
    ++cola_->emisores;
  }
}

EmisorMensajes& EmisorMensajes::operator=(const EmisorMensajes& o) {
  if (this != &o) {
    EmisorMensajes copia(o);
    *this = std::move(copia);
  }
  return *this;
}

EmisorMensajes& EmisorMensajes::operator=(EmisorMensajes&& o) noexcept {
  if (this != &o) {
    soltar();
    cola_ = std::move(o.cola_);
  }
  return *this;
}

EmisorMensajes::~EmisorMensajes() { soltar(); }

void EmisorMensajes::soltar() {
  if (!cola_) return;
  {
    std::lock_guard l(cola_->m);
    --cola_->emisores;
  }
  cola_->cv.notify_all();
  cola_.reset();
}

bool EmisorMensajes::enviar(Mensaje m) const {
  if (!cola_) return false;
  {
    std::lock_guard l(cola_->m);
    if (!cola_->receptor_vivo) return false;
    cola_->mensajes.push_back(std::move(m));
  }
  cola_->cv.notify_one();
  return true;
}

ReceptorMensajes& ReceptorMensajes::operator=(ReceptorMensajes&& o) noexcept {
  if (this != &o) {
    ReceptorMensajes viejo(std::move(*this));
    cola_ = std::move(o.cola_);
  }
  return *this;
}

ReceptorMensajes::~ReceptorMensajes() {
  if (!cola_) return;
  std::deque<Mensaje> descartados;
  std::lock_guard l(cola_->m);
  cola_->receptor_vivo = false;
  descartados.swap(cola_->mensajes);
}

std::optional<Mensaje> ReceptorMensajes::recibir() {
  std::unique_lock l(cola_->m);
  cola_->cv.wait(l, [&] { return !cola_->mensajes.empty() || cola_->emisores == 0; });
  if (cola_->mensajes.empty()) return std::nullopt;
  Mensaje m = std::move(cola_->mensajes.front());
  cola_->mensajes.pop_front();
  return m;
}

}  // namespace nucleo::visor
