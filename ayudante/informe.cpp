#include "ayudante/informe.h"

#include "plataforma/carpetas.h"
#include "plataforma/tuberia.h"

namespace ayudante {

std::optional<std::string> informar_al_servicio(const std::filesystem::path& socket,
                                                std::string_view pedido, const Tiempos& t) {
  for (int intento = 0; intento < t.intentos; ++intento) {
    auto r = plataforma::consultar(socket, pedido, MAXIMO_RESPUESTA, t.espera_respuesta,
                                   t.espera_ocupada);
    if (r) return std::move(*r);
    if (r.error() != plataforma::FalloConsulta::Ocupada) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> informar_al_servicio(std::string_view pedido, const Tiempos& t) {
  return informar_al_servicio(plataforma::carpetas_del_servicio().tuberia, pedido, t);
}

}  // namespace ayudante
