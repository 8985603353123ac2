// The input thread of a session and the starters of the session's other threads.

#include "nucleo/anfitrion/despacho.h"

#include <system_error>

#include <fmt/format.h>

#include "nucleo/registro.h"
#include "plataforma/hilos.h"

namespace nucleo::anfitrion {

namespace {

using registro::Nivel;

void registrar(Nivel n, std::string_view texto) { registro::escribir(n, OBJETIVO, texto); }

template <typename F>
Resultado<std::thread> lanzar(std::string nombre, F&& f) {
  try {
    return plataforma::lanzar_hilo(std::move(nombre), std::forward<F>(f));
  } catch (const std::system_error& e) {
    return std::unexpected(ErrorNucleo::red(e.code()));
  }
}

}  // namespace

Resultado<void> enviar_con(EscritorCompartido& w, const protocolo::Mensaje& m) {
  std::lock_guard l(w.m);
  return canal::enviar_mensaje(w.escritor, m);
}

std::function<Resultado<void>(const protocolo::Mensaje&)> enviador(
    std::shared_ptr<EscritorCompartido> w) {
  return [w = std::move(w)](const protocolo::Mensaje& m) { return enviar_con(*w, m); };
}

void enviar_respuesta(EscritorCompartido& w, const protocolo::Mensaje& m) {
  if (auto r = enviar_con(w, m); !r) {
    registrar(Nivel::Debug, fmt::format("no se pudo mandar: {}", r.error().mostrar()));
  }
}

void confirmar_cuadro(Compartido& c) {
  std::uint32_t v = c.sin_confirmar.load();
  while (v > 0 && !c.sin_confirmar.compare_exchange_weak(v, v - 1)) {
  }
  c.timbre.despertar();
}

void despachar_mensajes(EntradaDespacho d) {
  std::unique_ptr<entrada::Inyector> inyector;
  if (d.proveedor_entrada) {
    auto r = d.proveedor_entrada(d.zona);
    if (r) inyector = std::move(*r);
    else registrar(Nivel::Warn, fmt::format("la sesión sigue sin control: {}", r.error().mostrar()));
  }
  std::uint32_t fallos = 0;

  while (true) {
    auto recibido = canal::recibir_mensaje(d.lector);
    if (!recibido) break;
    protocolo::Mensaje& m = *recibido;
    if (std::holds_alternative<protocolo::Adios>(m)) break;
    if (std::holds_alternative<protocolo::PedirClave>(m)) {
      d.compartido->clave_solicitada.store(true);
      continue;
    }
    if (std::holds_alternative<protocolo::Listo>(m)) {
      confirmar_cuadro(*d.compartido);
      continue;
    }
    if (std::holds_alternative<protocolo::Archivo>(m) ||
        std::holds_alternative<protocolo::Trozo>(m) ||
        std::holds_alternative<protocolo::TrozoListo>(m) ||
        std::holds_alternative<protocolo::ArchivoFin>(m) ||
        std::holds_alternative<protocolo::PedirCarpeta>(m) ||
        std::holds_alternative<protocolo::PedirArchivo>(m)) {
      if (d.archivos) archivos::atender_mensaje(*d.archivos, m);
      continue;
    }
    if (std::holds_alternative<protocolo::CtrlAltSupr>(m)) {
      if (d.gancho_sas && !d.gancho_sas()) {
        registrar(Nivel::Warn, "no se pudo apretar Ctrl+Alt+Supr");
      }
      continue;
    }
    if (auto* p = std::get_if<protocolo::Portapapeles>(&m)) {
      if (d.portapapeles) d.portapapeles->enviar(std::move(p->texto));
      continue;
    }
    if (auto* t = std::get_if<protocolo::Tecla>(&m); t && d.intercambiar_meta) {
      t->codigo = std::string(entrada::intercambiar_meta(t->codigo));
    }
    if (!inyector) continue;
    if (auto r = inyector->aplicar_evento_entrada(m); !r) {
      ++fallos;
      if (fallos == 1 || fallos % 500 == 0) {
        registrar(Nivel::Warn, fmt::format("no se pudo repetir la entrada del visor ({}; {} veces)",
                                           r.error().mostrar(), fallos));
      }
    }
  }

  if (inyector) inyector->soltar_todo();
  d.compartido->sesion_terminada.store(true);
  d.compartido->timbre.despertar();
  inyector.reset();
  // Dropping the clipboard queue's sender ends the clipboard loop within one round.
  d.portapapeles.reset();
  d.archivos.reset();
}

Resultado<std::thread> lanzar_entrada(EntradaDespacho d) {
  return lanzar("tolva-entrada", [d = std::move(d)]() mutable { despachar_mensajes(std::move(d)); });
}

Resultado<std::thread> lanzar_bloqueo(entrada::Vigia vigia) {
  return lanzar("tolva-bloqueo", [v = std::move(vigia)] { entrada::vigilar_bloqueo(v); });
}

Resultado<std::thread> lanzar_portapapeles(portapapeles::ProveedorPortapapeles proveedor,
                                           portapapeles::ReceptorTextos recibidos,
                                           std::shared_ptr<EscritorCompartido> w,
                                           portapapeles::Tiempos tiempos) {
  return lanzar("tolva-portapapeles", [proveedor = std::move(proveedor),
                                       recibidos = std::move(recibidos),
                                       enviar = enviador(std::move(w)), tiempos]() mutable {
    portapapeles::sincronizar_portapapeles(proveedor, std::move(recibidos), enviar, tiempos);
  });
}

bool ofrece_archivos(const Configuracion& c) {
  return c.carpeta_recibidos.has_value() || c.usuario.has_value();
}

std::uint8_t capacidades_ofrecidas(const Anfitrion& a) {
  std::uint8_t c = 0;
  if (ofrece_archivos(a.configuracion)) c |= protocolo::capacidad::ARCHIVOS;
  if (a.sonda_bloqueo) c |= protocolo::capacidad::BLOQUEO;
  if (a.gancho_sas) c |= protocolo::capacidad::CTRL_ALT_SUPR;
  if (a.proveedor_portapapeles) c |= protocolo::capacidad::PORTAPAPELES;
  return c;
}

std::optional<archivos::ContextoArchivos> preparar_archivos(
    const std::shared_ptr<Anfitrion>& anfitrion, bool activo,
    std::shared_ptr<EscritorCompartido> w, std::shared_ptr<archivos::Transferencias> t,
    std::string visor) {
  const Configuracion& c = anfitrion->configuracion;
  if (!activo || !ofrece_archivos(c)) return std::nullopt;
  archivos::ContextoArchivos ctx;
  ctx.carpeta_recibidos = c.carpeta_recibidos.value_or(std::filesystem::path{});
  ctx.usuario = c.usuario;
  ctx.enviar = enviador(std::move(w));
  ctx.transferencias = std::move(t);
  // A weak share: a file thread must not keep the host alive past its owner.
  ctx.avisar = [debil = std::weak_ptr<Anfitrion>(anfitrion)](const archivos::AvisoArchivo& a) {
    auto fuerte = debil.lock();
    if (!fuerte) return;
    std::visit([&](const auto& e) { avisar(*fuerte, e); }, a);
  };
  ctx.visor = std::move(visor);
  ctx.tiempos = anfitrion->tiempos.archivos;
  return ctx;
}

}  // namespace nucleo::anfitrion
