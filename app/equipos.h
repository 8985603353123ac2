#pragma once
// The devices the page lists as the person's own: the account's computers with unattended
// access (GET /desatendidos) or, during a technician's shift on a company device, the
// company's computers (GET /turno/equipos).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cuenta.h"
#include "encuentro/ids.h"

namespace app {

struct EquipoPropio {
  encuentro::IdEquipo id = 0;
  std::string nombre;
  std::string sistema;  // empty when the server gave none
  std::optional<std::string> grupo;
  bool operator==(const EquipoPropio&) const = default;
};

// The reply's "equipos" array in its order; an item without an unsigned integer "id" or a
// text "nombre" is passed over. Anything but an array gives an empty list.
std::vector<EquipoPropio> leer_equipos(const Json& v);

// What the page gets of one device: "id" in three groups, "nombre", "sistema", "recordada"
// (a password for it is remembered here), "grupo" (text or null).
struct EquipoEnPagina {
  EquipoPropio equipo;
  bool recordada = false;
};
std::string escribir_equipos(const std::vector<EquipoEnPagina>& equipos);

}  // namespace app
