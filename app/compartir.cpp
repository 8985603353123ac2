#include "app/compartir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>
#include <vector>

#include "app/entorno.h"
#include "app/instantanea.h"
#include "app/estado.h"
#include "app/json.h"
#include "app/pases.h"
#include "app/sincronia.h"
#include "nucleo/anfitrion/llamadas.h"
#include "nucleo/captura.h"
#include "nucleo/entrada.h"
#include "nucleo/portapapeles.h"
#include "plataforma/hilos.h"

namespace app {

namespace an = nucleo::anfitrion;
namespace cl = encuentro::cliente;

namespace {

std::string como_json(const std::string& t) { return json::compacto(nlohmann::ordered_json(t)); }

std::string estado_json(Estado& e) { return escribir_estado_equipo(armar_estado_equipo(e)); }

// The company secret as bytes: from the store, or fetched once with the device credential
// and kept. None when it cannot be had or is no secret.
std::optional<std::vector<std::uint8_t>> secreto_de_empresa(Estado& e, const std::string& base) {
  auto texto = leer_secreto(e.llavero, base);
  if (!texto) {
    auto credencial = leer_credencial_equipo(e.llavero, base);
    if (!credencial) return std::nullopt;
    PeticionCuenta p;
    p.metodo = Metodo::Get;
    p.url = base + "/equipo/secreto";
    p.credencial = std::move(*credencial);
    auto r = leer_respuesta(e.cliente_cuenta.pedir(p));
    if (!r || !r->is_object()) return std::nullopt;
    auto s = r->find("secreto");
    if (s == r->end() || !s->is_string()) return std::nullopt;
    texto = s->get<std::string>();
    (void)guardar_secreto(e.llavero, base, *texto);
  }
  return an::decodificar_secreto(*texto);
}

std::expected<void, std::string> rehacer(Entorno& app, Estado& e, std::optional<ManejoAnfitrion>& ranura,
                                         bool arrancar);

// The unattended access the host starts with, when unattended access is on and its secret
// or password can be had.
std::optional<an::Desatendido> desatendido_de(Entorno& app, Estado& e, bool empresa,
                                              std::shared_ptr<std::weak_ptr<an::Anfitrion>> yo) {
  if (!e.desatendido.leer()) return std::nullopt;
  an::Desatendido d;
  if (empresa) {
    auto base = base_api_configurada(e);
    if (!base) return std::nullopt;
    auto secreto = secreto_de_empresa(e, *base);
    if (!secreto) return std::nullopt;
    d.secreto = std::move(*secreto);
  } else {
    auto clave = e.llavero.leer(std::string(ENTRADA_DESATENDIDO));
    // Held to the rule it was set by: a shorter one in the store was not put there by us.
    if (!clave || contar_caracteres(*clave) < CLAVE_MINIMA) return std::nullopt;
    d.clave.assign(clave->begin(), clave->end());
  }
  d.pase = [&app, &e, empresa, yo]() -> std::optional<std::string> {
    auto p = obtener_pase_desatendido(e, empresa);
    // A company ticket refused with 401 ends the membership (the ticket fetch forgets it):
    // this host must stop admitting the company's technicians. It is restarted from another
    // thread, since stopping it waits for the one that runs this hook.
    if (empresa && !p && !e.desatendido.leer()) {
      e.en_otro_hilo([&app, &e, viejo = *yo] {
        auto c = e.anfitrion.bloquear();
        const bool el_mismo = *c && (*c)->anfitrion() == viejo.lock();
        if (el_mismo) (void)rehacer(app, e, *c, true);
      });
    }
    return p;
  };
  return d;
}

// With the slot's lock held: stops the host it holds, if any, and with `arrancar` starts one
// in its place. The slot is left empty when the start fails.
std::expected<void, std::string> rehacer(Entorno& app, Estado& e, std::optional<ManejoAnfitrion>& ranura,
                                         bool arrancar) {
  if (ranura) {
    ManejoAnfitrion viejo = std::move(*ranura);
    ranura.reset();
    apagar_anfitrion(std::move(viejo));
  }
  std::expected<void, std::string> r;
  if (arrancar) {
    auto nuevo = iniciar_anfitrion(app, e);
    if (nuevo) ranura = std::move(*nuevo);
    else r = std::unexpected(std::move(nuevo.error()));
  }
  e.anfitrion_visto.store(ranura.has_value());
  return r;
}

std::string error_de_red() { return nucleo::visor::describir_error(nucleo::error_de_sistema()); }

}  // namespace

std::size_t contar_caracteres(std::string_view t) {
  std::size_t n = 0;
  for (unsigned char c : t) n += (c & 0xC0) != 0x80;
  return n;
}

Comparticion comparticion(Estado& e) {
  Comparticion c;
  c.por_servicio = e.servicio.servicio_activo();
  if (c.por_servicio) {
    c.siempre = parte_secreta(e).has_value() && !e.credencial_rechazada.leer();
    c.compartiendo = c.siempre || e.por_servicio.leer();
  } else {
    // A start or stop in progress holds the slot: the state before it stands until it ends.
    auto hay = e.anfitrion.intentar_con([](std::optional<ManejoAnfitrion>& m) { return m.has_value(); });
    if (hay) e.anfitrion_visto.store(*hay);
    c.compartiendo = hay.value_or(e.anfitrion_visto.load());
  }
  return c;
}

std::expected<void, std::string> HospedajeApp::volver_a_compartir(Estado& e) {
  return app::volver_a_compartir(entorno_, e);
}
std::expected<void, std::string> HospedajeApp::apagar_desatendido(Estado& e) {
  return app::apagar_desatendido(entorno_, e);
}
void HospedajeApp::sincronizar_servicio(Estado& e) { app::sincronizar_servicio(e); }
Comparticion HospedajeApp::comparticion(Estado& e) { return app::comparticion(e); }
void HospedajeApp::iniciar_con_la_sesion(bool activo) { (void)entorno_.inicio_al_entrar(activo); }

std::function<void(const an::EventoAnfitrion&)> avisar_anfitrion(Entorno& app) {
  return [&app](const an::EventoAnfitrion& ev) { app.emitir("anfitrion", escribir_aviso(ev)); };
}

std::expected<ManejoAnfitrion, std::string> iniciar_anfitrion(Entorno& app, Estado& e) {
  const bool empresa = e.empresa.leer().has_value();
  auto yo = std::make_shared<std::weak_ptr<an::Anfitrion>>();
  auto desatendido = desatendido_de(app, e, empresa, yo);
  const auto servidor = servidor_configurado(e);
  const auto& o = e.opciones_anfitrion;

  an::Configuracion c = an::crear_configuracion();
  c.identidad = e.identidad;
  c.desatendido = std::move(desatendido);
  c.carpeta_recibidos = app.carpeta_recibidos();
  auto creado = an::crear_anfitrion(std::move(c), {}, o.tiempos);
  if (!creado) return std::unexpected(nucleo::visor::describir_error(creado.error()));
  std::shared_ptr<an::Anfitrion> host = std::move(*creado);
  host->codigo_actual = e.codigo;
  nucleo::captura::OpcionesCaptura captura;
  captura.pantalla = o.pantalla;
  host->proveedor_captura = nucleo::captura::proveedor_captura(captura);
  nucleo::entrada::OpcionesX11 entrada;
  entrada.pantalla = o.pantalla;
  host->proveedor_entrada = nucleo::entrada::proveedor_x11(entrada);
  host->sonda_bloqueo = nucleo::entrada::sonda_x11(o.pantalla);
  host->proveedor_portapapeles = nucleo::portapapeles::proveedor_x11(o.pantalla);
  auto aviso = avisar_anfitrion(app);
  host->gancho_eventos = aviso;
  *yo = host;

  an::Socket escucha(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!escucha) return std::unexpected(error_de_red());
  // A restart binds again at once; another program on the port still fails the bind.
  const int uno = 1;
  ::setsockopt(escucha.get(), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  dir.sin_port = htons(host->configuracion.puerto);
  if (::bind(escucha.get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0 ||
      ::listen(escucha.get(), SOMAXCONN) != 0) {
    return std::unexpected(error_de_red());
  }
  const int banderas = ::fcntl(escucha.get(), F_GETFL);
  if (banderas < 0 || ::fcntl(escucha.get(), F_SETFL, banderas | O_NONBLOCK) != 0)
    return std::unexpected(error_de_red());

  std::vector<std::thread> hilos;
  try {
    hilos.push_back(plataforma::lanzar_hilo(
        "tolva-red-local", [s = std::move(escucha), host]() mutable {
          an::aceptar_conexiones_locales(std::move(s), host);
        }));
    if (servidor) {
      cl::Registro r;
      r.servidor = *servidor;
      r.identidad = e.identidad;
      if (host->configuracion.desatendido) r.pase = host->configuracion.desatendido->pase;
      r.estado = [aviso](const cl::EstadoServidor& s) { aviso(an::evento::Servidor{s}); };
      r.llamada = an::manejador_de_llamadas(host, o.relevo);
      r.parar = std::shared_ptr<const std::atomic<bool>>(host, &host->detenido);
      r.tiempos = o.encuentro;
      hilos.push_back(plataforma::lanzar_hilo("tolva-encuentro", [r = std::move(r)]() mutable {
        cl::registrar_bloqueando(std::move(r));
      }));
    }
  } catch (const std::system_error& x) {
    // Nothing of a failed start keeps serving.
    apagar_anfitrion(ManejoAnfitrion(host, std::move(hilos)));
    return std::unexpected(nucleo::visor::describir_error(nucleo::ErrorNucleo::red(x.code())));
  }
  return ManejoAnfitrion(host, std::move(hilos));
}

std::expected<void, std::string> apagar_desatendido(Entorno& app, Estado& e) {
  if (auto base = base_api_configurada(e)) {
    auto de_equipo = leer_credencial_equipo(e.llavero, *base);
    auto credencial = de_equipo ? de_equipo : e.llavero.leer(*base);
    if (credencial) {
      PeticionCuenta p;
      p.metodo = Metodo::Delete;
      p.url = *base + "/desatendido";
      p.credencial = std::move(credencial);
      p.aceptar = false;
      (void)e.cliente_cuenta.pedir(p);
    }
    if (de_equipo) {
      borrar_credencial_equipo(e.llavero, *base);
      borrar_secreto(e.llavero, *base);
    }
  }
  e.empresa.poner(std::nullopt);
  e.pase_empresa.poner(std::nullopt);
  e.turno.poner(std::nullopt);
  e.llavero.borrar(std::string(ENTRADA_DESATENDIDO));
  e.desatendido.poner(false);
  guardar_ajustes(e);
  e.pase_cuenta.poner(std::nullopt);
  (void)app.inicio_al_entrar(false);
  auto c = e.anfitrion.bloquear();
  if (!*c) return {};
  return rehacer(app, e, *c, true);
}

std::expected<void, std::string> volver_a_compartir(Entorno& app, Estado& e) {
  if (e.servicio.servicio_activo()) {
    if (e.servicio.compartir_en_servicio()) e.por_servicio.poner(true);
    return {};
  }
  auto c = e.anfitrion.bloquear();
  return rehacer(app, e, *c, true);
}

ResultadoComando renovar_codigo(Estado& e) {
  if (e.servicio.servicio_activo()) {
    (void)e.servicio.enviar_al_servicio("RENOVAR");
    return como_json("");
  }
  std::string codigo = an::sortear_codigo();
  e.codigo->poner(codigo);
  return como_json(codigo);
}

ResultadoComando guardar_servidor(Entorno& app, Estado& e, std::string_view servidor) {
  const std::string nuevo(encuentro::recortar_espacios(servidor));
  // It would add lines to the configuration the service keeps (a password of someone
  // else's choosing, to begin with).
  if (tiene_control(nuevo)) return std::unexpected(std::string(texto::SERVIDOR_CON_CONTROL));
  const auto antes = base_api_configurada(e);
  e.servidor.poner(nuevo);
  if (base_api_configurada(e) != antes) {
    e.pase_cuenta.poner(std::nullopt);
    e.pase_empresa.poner(std::nullopt);
    e.cuenta.poner(std::nullopt);
  }
  guardar_ajustes(e);
  {
    auto c = e.anfitrion.bloquear();
    if (*c) {
      if (auto r = rehacer(app, e, *c, true); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return estado_json(e);
}

ResultadoComando compartir(Entorno& app, Estado& e, bool activo) {
  if (e.servicio.servicio_activo()) {
    if (activo) {
      sincronizar_servicio(e);
      if (!e.servicio.compartir_en_servicio())
        return std::unexpected(std::string(texto::SERVICIO_NO_CONTESTO));
    } else {
      (void)e.servicio.enviar_al_servicio("PARAR");
    }
    e.por_servicio.poner(activo);
  } else {
    auto c = e.anfitrion.bloquear();
    if (!activo || !*c) {
      if (auto r = rehacer(app, e, *c, activo); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return estado_json(e);
}

ResultadoComando servicio_estado(Estado& e) {
  return escribir_resumen_servicio(resumir_servicio(e.servicio.estado_servicio(std::nullopt)));
}

ResultadoComando activar_desatendido(Entorno& app, Estado& e, const std::string& clave) {
  if (contar_caracteres(clave) < CLAVE_MINIMA) return std::unexpected(std::string(texto::CLAVE_CORTA));
  auto base = base_api_configurada(e);
  if (!base) return std::unexpected(std::string(texto::SIN_CUENTAS));
  auto credencial = e.llavero.leer(*base);
  if (!credencial) return std::unexpected(std::string(texto::PRIMERO_ENTRA));
  Json cuerpo = {{"anfitrion", e.identidad.id}, {"nombre", an::nombre_del_equipo()}};
  if (auto r = e.cliente_cuenta.enviar_json(*base + "/desatendido", credencial, cuerpo); !r)
    return std::unexpected(describir_error_cuenta(r.error()));
  if (auto g = e.llavero.guardar(std::string(ENTRADA_DESATENDIDO), clave); !g)
    return std::unexpected(std::move(g.error()));
  e.desatendido.poner(true);
  guardar_ajustes(e);
  e.pase_cuenta.poner(std::nullopt);
  (void)app.inicio_al_entrar(true);
  if (auto v = volver_a_compartir(app, e); !v) return std::unexpected(std::move(v.error()));
  return estado_json(e);
}

ResultadoComando desactivar_desatendido(Entorno& app, Estado& e) {
  if (auto r = apagar_desatendido(app, e); !r) return std::unexpected(std::move(r.error()));
  return estado_json(e);
}

}  // namespace app
