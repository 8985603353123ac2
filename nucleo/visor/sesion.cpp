// The threads of an open viewer session and the two operations the app's commands use on it.

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "nucleo/visor.h"

namespace nucleo::visor {

namespace {

// How the channel reports a peer that closed its side.
constexpr std::string_view FIN_DE_FLUJO = "el otro equipo cerró la conexión";

bool es_fin_de_flujo(const ErrorNucleo& e) {
  return e.tipo == ErrorNucleo::Tipo::Red && !e.codigo && e.texto == FIN_DE_FLUJO;
}

}  // namespace

void recibir_del_anfitrion(LazoVisor lazo) {
  std::string fin;
  while (true) {
    auto recibido = canal::recibir_mensaje(lazo.lector);
    if (!recibido) {
      if (lazo.cerrando->load()) fin = texto::FIN_PROPIO;
      else if (es_fin_de_flujo(recibido.error())) fin = texto::FIN_CERRADA;
      else fin = fmt::format(fmt::runtime(texto::FIN_CORTE), recibido.error().mostrar());
      break;
    }
    Mensaje& m = *recibido;
    if (auto* c = std::get_if<protocolo::Cuadro>(&m)) {
      // The host paces its frames on these; it goes out before the page sees the frame.
      (void)lazo.enviar.enviar(protocolo::Listo{});
      lazo.sumidero(suceso::Cuadro{std::move(c->jpeg)});
    } else if (auto* v = std::get_if<protocolo::Video>(&m)) {
      (void)lazo.enviar.enviar(protocolo::Listo{});
      lazo.sumidero(suceso::Video{std::move(v->datos), v->clave});
    } else if (auto* b = std::get_if<protocolo::Bloqueo>(&m)) {
      lazo.sumidero(suceso::Bloqueo{b->motivo});
    } else if (auto* p = std::get_if<protocolo::Portapapeles>(&m)) {
      if (lazo.portapapeles) (void)lazo.portapapeles->enviar(std::move(p->texto));
    } else if (std::holds_alternative<protocolo::Adios>(m)) {
      fin = texto::FIN_ADIOS;
      break;
    } else if (std::holds_alternative<protocolo::Archivo>(m) ||
               std::holds_alternative<protocolo::Trozo>(m) ||
               std::holds_alternative<protocolo::TrozoListo>(m) ||
               std::holds_alternative<protocolo::ArchivoFin>(m) ||
               std::holds_alternative<protocolo::Carpeta>(m)) {
      if (lazo.transferencias) atender_archivos(*lazo.transferencias, lazo.enviar, std::move(m));
    }
    // Everything else, a Rechazo included, is dropped.
  }
  if (lazo.transferencias) archivos::cancelar_transferencias(*lazo.transferencias->tabla);
  lazo.sumidero(suceso::Fin{std::move(fin)});
}

void enviar_al_anfitrion(ReceptorMensajes cola, canal::Escritor escritor) {
  while (auto m = cola.recibir()) {
    if (auto r = canal::enviar_mensaje(escritor, *m); !r) {
      // A message that cannot be encoded was not written: the connection is as good as before.
      if (r.error().tipo == ErrorNucleo::Tipo::Protocolo) continue;
      break;
    }
    if (std::holds_alternative<protocolo::Adios>(*m)) break;
  }
  // Dropping the receiver makes every sender fail; the writer closes its handle and wipes its
  // key with itself.
}

void sincronizar_portapapeles_visor(portapapeles::PortapapelesLocal& local,
                                    portapapeles::ReceptorTextos recibidos,
                                    const EmisorMensajes& enviar,
                                    const portapapeles::Tiempos& tiempos) {
  auto estado = portapapeles::estado_inicial(local);
  while (true) {
    auto r = recibidos.esperar(tiempos.espera_recibido);
    if (r.tipo == portapapeles::Recibido::Tipo::Cerrada) return;
    if (r.tipo == portapapeles::Recibido::Tipo::Texto) {
      portapapeles::aplicar_recibido(estado, local, std::move(r.texto));
    }
    // A local text too long to send is simply not sent.
    auto cambio = portapapeles::revisar_cambio(estado, local);
    if (cambio.enviar && !enviar.enviar(protocolo::Portapapeles{std::move(*cambio.enviar)})) return;
  }
}

Resultado<void> enviar_a_sesion(SesionVisor& s, Mensaje m) {
  // Refused here, where the command can tell the page, rather than dropped by the writer.
  if (auto r = protocolo::comprobar_codificable(m); !r) return r;
  std::lock_guard l(s.m_envio);
  if (s.envio && s.envio->enviar(std::move(m))) return {};
  return std::unexpected(ErrorNucleo::rechazado(std::string(texto::SESION_TERMINADA)));
}

void cerrar_visor(SesionVisor& s) {
  if (s.cerrando->exchange(true)) return;
  {
    std::lock_guard l(s.m_envio);
    if (s.envio) {
      (void)s.envio->enviar(protocolo::Adios{});
      s.envio.reset();
    }
  }
  {
    std::lock_guard l(s.m_hilo_envio);
    if (s.hilo_envio) {
      // The send thread stops after Adios. A host that stopped reading would hold it in its
      // write for good: past a short while the write side goes down, so that write fails.
      const bool a_tiempo = s.envio_terminado.valid() &&
                            s.envio_terminado.wait_for(s.desagote) == std::future_status::ready;
      if (!a_tiempo && s.socket >= 0) ::shutdown(s.socket, SHUT_WR);
      if (s.hilo_envio->joinable()) s.hilo_envio->join();
      s.hilo_envio.reset();
    }
  }
  if (s.socket >= 0) ::shutdown(s.socket, SHUT_RDWR);
}

SesionVisor::~SesionVisor() {
  cerrar_visor(*this);
  // Both end on their own once the connection is down; waiting here keeps them from
  // outliving whoever dropped the session.
  if (hilo_visor.joinable()) hilo_visor.join();
  if (hilo_portapapeles.joinable()) hilo_portapapeles.join();
  if (socket >= 0) ::close(socket);
}

}  // namespace nucleo::visor
