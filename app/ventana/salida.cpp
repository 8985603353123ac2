#include "app/ventana/salida.h"

#include "app/estado.h"

namespace app::ventana {

void AtenderSalida::operator()(EventoCiclo evento, Estado& estado, comandos::NucleoApp& nucleo) {
  if (evento != EventoCiclo::Salida || hecho_) return;
  hecho_ = true;
  if (estado.por_servicio.leer()) (void)nucleo.enviar_al_servicio("PARAR");
}

}  // namespace app::ventana
