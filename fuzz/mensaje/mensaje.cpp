// Session message decoding. Whatever payload a peer sends either fails as a protocol error or
// decodes to a message that encodes and decodes back to itself, and whose encoding is stable.

#include "fuzz/comun/comun.h"
#include "nucleo/protocolo.h"

using namespace nucleo;
using namespace nucleo::protocolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  auto m = decodificar_mensaje(Bytes(datos, datos + largo));
  if (!m) {
    fuzz::exigir(m.error().tipo == ErrorNucleo::Tipo::Protocolo, "un fallo que no es Protocolo");
    (void)m.error().mostrar();
    return 0;
  }
  (void)depurar(*m);

  auto escrito = codificar_mensaje(*m);
  fuzz::exigir(escrito.has_value(), "un mensaje leído no se puede escribir");
  fuzz::exigir(!escrito->empty() && (*escrito)[0] == etiqueta(*m), "la etiqueta cambió");
  fuzz::exigir(escrito->size() <= largo + 2, "la escritura creció más que los campos opcionales");

  auto releido = decodificar_mensaje(*escrito);
  fuzz::exigir(releido.has_value(), "lo escrito no se puede leer");
  fuzz::exigir(*releido == *m, "leer lo escrito da otro mensaje");
  auto reescrito = codificar_mensaje(*releido);
  fuzz::exigir(reescrito.has_value() && *reescrito == *escrito, "escribir dos veces da otros bytes");
  return 0;
}
