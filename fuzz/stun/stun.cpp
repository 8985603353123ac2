// STUN answers: whatever datagram arrives gives either nothing or the one IPv4 address a
// well-formed Binding success response reports, and its transaction id is the one it carries.

#include <algorithm>

#include "encuentro/directa/stun.h"
#include "fuzz/comun/comun.h"

using namespace encuentro::directa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::span<const std::uint8_t> datagrama(datos, largo);

  const auto id = id_de_respuesta(datagrama);
  fuzz::exigir(id.has_value() == (largo >= LARGO_PETICION_STUN), "id de un datagrama corto");
  if (id) fuzz::exigir(std::equal(id->begin(), id->end(), datos + 8), "otro id de transacción");

  if (const auto d = leer_respuesta_stun(datagrama)) {
    fuzz::exigir(d->address().is_v4(), "una dirección que no es IPv4");
    fuzz::exigir(largo >= 24 && datos[0] == 0x01 && datos[1] == 0x01, "no era una respuesta");
    const std::size_t atributos = (std::size_t{datos[2]} << 8) | datos[3];
    fuzz::exigir(20 + atributos <= largo, "una respuesta más larga que el datagrama");
  }
  return 0;
}
