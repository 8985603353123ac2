#include "nucleo/anfitrion/llamadas.h"

#include <fmt/format.h>

#include "encuentro/cliente/runtime.h"
#include "nucleo/registro.h"

namespace nucleo::anfitrion {

namespace cliente = encuentro::cliente;

void contestar_llamada(std::shared_ptr<Anfitrion> anfitrion, std::string servidor,
                       cliente::Llamada llamada, cliente::AjustesRelevo ajustes) {
  auto flujo = cliente::esperar_tarea_red<cliente::FlujoLocal>(
      cliente::atender_llamada(std::move(servidor), llamada.llamada, std::move(ajustes)));
  if (!flujo) {
    registro::escribir(registro::Nivel::Warn, OBJETIVO,
                       fmt::format("no se pudo contestar una llamada: {}",
                                   cliente::escribir_error_encuentro(flujo.error())));
    return;
  }
  aceptar_sesion(anfitrion, std::move(*flujo), std::string(POR_INTERNET),
                 llamada.desatendido, std::move(llamada.boleto));
}

cliente::ManejadorLlamada manejador_de_llamadas(std::shared_ptr<Anfitrion> anfitrion,
                                                cliente::AjustesRelevo ajustes) {
  return [anfitrion = std::move(anfitrion), ajustes = std::move(ajustes)](
             std::string servidor, cliente::Llamada llamada) {
    contestar_llamada(anfitrion, std::move(servidor), std::move(llamada), ajustes);
  };
}

}  // namespace nucleo::anfitrion
