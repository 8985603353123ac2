// SPAKE2 elements from the other side. Input: one byte (bit 0: play side B, the host), the
// password's length (at most 64) and its bytes, then the other side's message as it came.
//
// Only a message of the other side's byte and a valid element of the group finishes; a side
// finishes once; and two honest sides with the same password always agree on the key.

#include <sodium.h>

#include "fuzz/comun/comun.h"
#include "nucleo/canal.h"
#include "nucleo/etiquetas.h"
#include "nucleo/spake2.h"

using namespace nucleo;
using namespace nucleo::spake2;

namespace {

Spake2 iniciar(Lado lado, std::span<const std::uint8_t> clave) {
  auto s = Spake2::iniciar(lado, clave, canal::bytes_de(etiquetas::IDENTIDAD_VISOR),
                           canal::bytes_de(etiquetas::IDENTIDAD_ANFITRION));
  fuzz::exigir(s.has_value(), "no se pudo empezar un lado");
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  fuzz::Entrada e(datos, largo);
  const Lado lado = (e.u8() & 1) ? Lado::B : Lado::A;
  const Lado otro = lado == Lado::A ? Lado::B : Lado::A;
  const auto clave = e.bytes(std::min<std::size_t>(e.u8(), 64));
  const auto suyo = e.resto();

  Spake2 s = iniciar(lado, clave);
  if (s.terminar(suyo)) {
    fuzz::exigir(suyo.size() == LARGO_MENSAJE && suyo[0] == static_cast<std::uint8_t>(otro),
                 "terminó con un mensaje que no es del otro lado");
    fuzz::exigir(crypto_core_ed25519_is_valid_point(suyo.data() + 1) == 1,
                 "terminó con un elemento que no es del grupo");
  }
  fuzz::exigir(!s.terminar(suyo), "un lado terminó dos veces");

  Spake2 a = iniciar(Lado::A, clave);
  Spake2 b = iniciar(Lado::B, clave);
  const auto llave_a = a.terminar(b.mensaje());
  const auto llave_b = b.terminar(a.mensaje());
  fuzz::exigir(llave_a && llave_b && *llave_a == *llave_b, "dos lados honestos no coinciden");
  return 0;
}
