// Files to the host: chosen in the native dialog, or dropped on the window. Both hand each
// path to the open session, which sends it on a thread of its own.

#include <thread>

#include "app/despacho/ordenes.h"
#include "app/estado.h"

namespace app::despacho {

namespace fs = std::filesystem;
namespace vi = nucleo::visor;

namespace {

// Each path in turn, the session looked up again for each: a session that ends half way
// stops the command at the next file; files handed over before go on.
Resultado entregar(Contexto& c, const std::vector<fs::path>& rutas) {
  for (const auto& ruta : rutas) {
    auto& ranura = c.visor.ranura_visor();
    std::lock_guard l(ranura.m);
    if (!ranura.sesion) return std::unexpected(rechazo(vi::texto::SIN_SESION));
    if (auto r = vi::mandar_archivo(*ranura.sesion, ruta); !r) {
      return std::unexpected(rechazo(vi::describir_error(r.error())));
    }
  }
  return std::to_string(rutas.size());
}

}  // namespace

Resultado elegir_archivos(Contexto& c) {
  auto elegidos = c.app.elegir_archivos(std::string(texto::TITULO_ARCHIVOS));
  if (!elegidos) return "0";
  return entregar(c, *elegidos);
}

Resultado mandar_soltados(Contexto& c) {
  using Reloj = std::chrono::steady_clock;
  const auto limite = Reloj::now() + c.tiempos.espera_soltados;
  while (true) {
    std::optional<Soltado> tomado;
    c.estado.soltados.con([&](std::deque<Soltado>& cola) {
      const auto ahora = Reloj::now();
      while (!cola.empty()) {
        Soltado s = std::move(cola.front());
        cola.pop_front();
        // Aged in whole seconds.
        if (std::chrono::duration_cast<std::chrono::seconds>(ahora - s.instante) < c.tiempos.vejez_soltados) {
          tomado = std::move(s);
          return;
        }
      }
    });
    if (tomado) return entregar(c, tomado->rutas);
    if (Reloj::now() >= limite) return "0";
    std::this_thread::sleep_for(c.tiempos.paso_soltados);
  }
}

}  // namespace app::despacho
