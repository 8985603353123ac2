// tolva_servicio: the service that keeps the helper running in the console session, serves
// the local socket of the app and the helper, and keeps the machine's configuration.
//
//   tolva_servicio                 as systemd's notify service (the unit BrenaTolva.service)
//   tolva_servicio --primer-plano  in the foreground, without a service manager
//
// Folders come from the environment (plataforma/carpetas.h), else the product's own.

#include <signal.h>

#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "plataforma/carpetas.h"
#include "plataforma/control.h"
#include "plataforma/sesiones.h"
#include "servicio/registro.h"
#include "servicio/supervision.h"
#include "servicio/supervisor.h"
#include "servicio/tuberia.h"

extern char** environ;

namespace {

std::vector<std::string> entorno_propio() {
  std::vector<std::string> r;
  for (char** e = environ; *e; ++e) r.emplace_back(*e);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool primer_plano = argc > 1 && std::string_view(argv[1]) == "--primer-plano";
  ::signal(SIGPIPE, SIG_IGN);
  // Our children are reaped by the supervisor alone: an inherited SIG_IGN would let the kernel
  // reap them, and free their pids, behind its back.
  ::signal(SIGCHLD, SIG_DFL);

  const auto carpetas = plataforma::carpetas_del_servicio();
  const servicio::Registro registro(carpetas.registros);
  if (!primer_plano && !plataforma::bajo_gestor_de_servicios()) {
    registro.escribir("no se pudo hablar con systemd (¿se corrió fuera del servicio?)");
    return 0;
  }

  servicio::Supervision supervision;
  servicio::EstadoAyudante estado;
  const servicio::Tiempos tiempos;
  std::optional<plataforma::SenalesDeParada> senales;
  try {
    senales.emplace([&](int) {
      supervision.parar.store(true);
      plataforma::avisar_gestor("STOPPING=1");
      supervision.despertar();
    });
  } catch (const std::system_error&) {
    registro.escribir("no se registró el controlador del servicio");
    return 1;
  }
  registro.escribir("servicio " TOLVA_VERSION ": en marcha");

  servicio::Tuberia tuberia(
      supervision, estado, registro, carpetas.datos,
      [&](const std::string& sesion) { return plataforma::bloquear_sesion(sesion, tiempos.bloqueo); },
      tiempos);
  std::promise<void> lista;
  std::thread hilo_tuberia;
  try {
    hilo_tuberia = std::thread([&] {
      tuberia.servir(carpetas.tuberia, [&] { lista.set_value(); });
    });
  } catch (const std::system_error&) {
    std::_Exit(1);
  }
  // Ready for systemd once clients can find the socket (or its first attempt failed).
  lista.get_future().wait();
  plataforma::avisar_gestor("READY=1");

  {
    plataforma::VigiaSesiones vigia([&] { supervision.despertar(); });
    servicio::Supervisor supervisor(supervision, estado, registro, carpetas.datos,
                                    servicio::ruta_del_ayudante(), entorno_propio());
    supervisor.supervisar(tiempos.pasada);
  }
  tuberia.cerrar();
  hilo_tuberia.join();
  return 0;
}
