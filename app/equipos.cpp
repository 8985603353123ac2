#include "app/equipos.h"

#include "app/json.h"

namespace app {

std::vector<EquipoPropio> leer_equipos(const Json& v) {
  std::vector<EquipoPropio> r;
  if (!v.is_object() || !v.contains("equipos") || !v["equipos"].is_array()) return r;
  for (const Json& item : v["equipos"]) {
    auto id = item.is_object() && item.contains("id") ? entero_sin_signo(item["id"]) : std::nullopt;
    auto nombre = campo_texto(item, "nombre");
    if (!id || !nombre) continue;
    r.push_back(EquipoPropio{*id, std::move(*nombre), campo_texto(item, "sistema").value_or(""),
                             campo_texto(item, "grupo")});
  }
  return r;
}

std::string escribir_equipos(const std::vector<EquipoEnPagina>& equipos) {
  nlohmann::ordered_json lista = nlohmann::ordered_json::array();
  for (const auto& [e, recordada] : equipos) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = encuentro::mostrar_id(e.id);
    j["nombre"] = e.nombre;
    j["sistema"] = e.sistema;
    j["recordada"] = recordada;
    j["grupo"] = e.grupo ? nlohmann::ordered_json(*e.grupo) : nlohmann::ordered_json(nullptr);
    lista.push_back(std::move(j));
  }
  return json::compacto(lista);
}

}  // namespace app
