#include "app/ventana/salida.h"

#include "app/estado.h"

namespace app::ventana {

void AtenderSalida::operator()(EventoCiclo evento, Estado& estado) {
  if (evento != EventoCiclo::Salida || hecho_) return;
  hecho_ = true;
  if (estado.por_servicio.leer()) (void)estado.servicio.enviar_al_servicio("PARAR");
}

}  // namespace app::ventana
