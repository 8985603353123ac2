#pragma once
// JSON helpers of the app's readers and writers.

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::json {

// A parsed text, with the object keys that stood twice in it by their place: "/clave" at the
// top, "/cuenta/correo" inside the object under "cuenta", "/#2/correo" inside the third
// element of an array. The parser itself keeps only the last of two equal keys.
struct Leido {
  nlohmann::json valor;    // discarded when the text is not one JSON value
  std::string error;       // the parser's text, then
  std::set<std::string> repetidas;
  bool repetida(const std::string& ruta) const { return repetidas.contains(ruta); }
};
Leido leer(std::string_view texto);

// Compact JSON, members as built; invalid UTF-8 in a string becomes U+FFFD.
std::string compacto(const nlohmann::ordered_json& v);

}  // namespace app::json
