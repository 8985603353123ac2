#include "app/json.h"

#include <vector>

namespace app::json {

namespace {

// Follows the parser's events and notes every key met twice in one object.
class Claves {
 public:
  explicit Claves(std::set<std::string>& repetidas) : repetidas_(repetidas) {}
  bool operator()(int, nlohmann::json::parse_event_t ev, nlohmann::json& valor) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::key) {
      auto& m = pila_.back();
      m.clave = valor.get<std::string>();
      if (!m.claves.insert(m.clave).second) repetidas_.insert(m.ruta + "/" + m.clave);
      return true;
    }
    if (ev == E::object_end || ev == E::array_end) {
      pila_.pop_back();
      return true;
    }
    // A value, or the start of one that is an object or array.
    std::string ruta;
    if (!pila_.empty()) {
      auto& m = pila_.back();
      ruta = m.ruta + "/" + (m.lista ? "#" + std::to_string(m.indice++) : m.clave);
    }
    if (ev == E::object_start || ev == E::array_start) {
      pila_.push_back(Marco{ev == E::array_start, 0, {}, {}, std::move(ruta)});
    }
    return true;
  }

 private:
  struct Marco {
    bool lista = false;
    std::size_t indice = 0;
    std::string clave;
    std::set<std::string> claves;
    std::string ruta;
  };
  std::set<std::string>& repetidas_;
  std::vector<Marco> pila_;
};

}  // namespace

Leido leer(std::string_view texto) {
  Leido l;
  Claves claves(l.repetidas);
  try {
    l.valor = nlohmann::json::parse(
        texto.begin(), texto.end(),
        [&claves](int d, nlohmann::json::parse_event_t e, nlohmann::json& j) { return claves(d, e, j); });
  } catch (const nlohmann::json::exception& e) {
    l.valor = nlohmann::json(nlohmann::json::value_t::discarded);
    l.error = e.what();
  }
  return l;
}

std::string compacto(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace app::json
