#include "encuentro/directa/quic.h"

namespace encuentro::directa {

ConfiguracionTransporte configuracion_transporte(const TiemposQuic& t) {
  ConfiguracionTransporte c;
  c.inactividad = t.inactividad;
  c.latido = t.latido;
  c.rtt_inicial = t.rtt_inicial;
  return c;
}

EscritorDirecto::~EscritorDirecto() = default;
LectorDirecto::~LectorDirecto() = default;

}  // namespace encuentro::directa
