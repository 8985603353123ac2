// The handshake from whatever the other end sends: the host reading a viewer's opening (its
// side of the admission until the viewer's first sealed message), and the viewer reading the
// host's answer.
//
// Input: one byte (bit 0: play the viewer instead of the host), the password's length (at
// most 64) and its bytes, then the stream from the other end as it is.

#include "fuzz/comun/comun.h"
#include "nucleo/canal.h"

using namespace nucleo;
using namespace nucleo::canal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  fuzz::Entrada e(datos, largo);
  const bool visor = e.u8() & 1;
  const auto clave = e.bytes(std::min<std::size_t>(e.u8(), 64));
  const auto flujo = e.resto();

  fuzz::Par par;
  auto canal = crear_canal(par.propio);
  fuzz::exigir(canal.has_value(), "crear_canal");
  par.mandar({flujo.begin(), flujo.end()});

  auto r = visor ? negociar_como_visor(*canal, clave) : negociar_como_anfitrion(*canal, clave);
  if (!r) {
    const auto& error = r.error();
    (void)error.mostrar();
    fuzz::exigir(!canal->lector.sellado() && !canal->escritor.sellado(),
                 "un apretón fallido dejó el canal sellado");
    // The host refuses only another version; the viewer also passes on the host's refusal.
    if (error.tipo == ErrorNucleo::Tipo::Rechazado && !visor)
      fuzz::exigir(error.texto == TEXTO_VERSIONES_DISTINTAS, "un rechazo que no es de versión");
    return 0;
  }
  fuzz::exigir(canal->lector.sellado() && canal->escritor.sellado(), "apretón sin sellar");
  fuzz::exigir(canal->lector.contador() == 0 && canal->escritor.contador() == 0,
               "el sellado no empezó en cero");
  // The other end's first sealed message, as the host reads the viewer's Hola: the made-up
  // end never holds the keys, so it cannot open, and the reader must say so and go no further.
  auto siguiente = recibir_mensaje(canal->lector);
  if (siguiente) {
    fuzz::exigir(std::holds_alternative<protocolo::Rechazo>(*siguiente),
                 "un mensaje sin llave pasó por sellado");
  }
  return 0;
}
