#include "app/servicio.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/candados.h"
#include "app/entorno.h"
#include "encuentro/ids.h"
#include "plataforma/carpetas.h"
#include "plataforma/sesiones.h"
#include "plataforma/texto.h"
#include "plataforma/tuberia.h"

namespace app {

namespace fs = std::filesystem;
namespace an = nucleo::anfitrion;

namespace {

// The pieces of `t` between TABs, empty ones kept.
std::vector<std::string> partir_en_tabuladores(std::string_view t) {
  std::vector<std::string> r;
  for (;;) {
    const auto tab = t.find('\t');
    r.emplace_back(t.substr(0, tab));
    if (tab == std::string_view::npos) return r;
    t.remove_prefix(tab + 1);
  }
}

// One "aviso" value: the number up to the first TAB, then the fields. None when the number
// is not one.
std::optional<AvisoLeido> leer_aviso(std::string_view valor) {
  const auto tab = valor.find('\t');
  auto numero = plataforma::leer_natural<std::uint64_t>(valor.substr(0, tab));
  if (!numero) return std::nullopt;
  AvisoLeido a{*numero, {}};
  if (tab != std::string_view::npos) a.campos = partir_en_tabuladores(valor.substr(tab + 1));
  return a;
}

const std::string& campo(const AvisoLeido& a, std::size_t i) {
  static const std::string vacio;
  return i < a.campos.size() ? a.campos[i] : vacio;
}

}  // namespace

RespuestaEstado interpretar_estado(std::string_view texto, bool cortada) {
  RespuestaEstado r;
  std::optional<std::string> palabra;
  std::optional<std::string> detalle;
  r.cortada = cortada;
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    const auto lf = texto.find('\n', inicio);
    std::string_view linea = texto.substr(inicio, lf == std::string_view::npos ? lf : lf - inicio);
    inicio = lf == std::string_view::npos ? texto.size() : lf + 1;
    if (lf == std::string_view::npos && cortada) {
      // The rest of this line did not fit in the read: a notice cut short is never shown.
      if (linea.starts_with("aviso=")) {
        const std::string_view valor = linea.substr(6);
        const auto tab = valor.find('\t');
        if (tab != std::string_view::npos)
          r.aviso_cortado = plataforma::leer_natural<std::uint64_t>(valor.substr(0, tab));
      }
      break;
    }
    if (lf != std::string_view::npos && linea.ends_with('\r')) linea.remove_suffix(1);
    const auto igual = linea.find('=');
    if (igual == std::string_view::npos) continue;
    const std::string_view clave = linea.substr(0, igual);
    const std::string_view valor = linea.substr(igual + 1);
    if (clave == "codigo") {
      r.codigo = valor;
    } else if (clave == "visor") {
      if (!valor.empty()) r.visor = std::string(valor);
    } else if (clave == "servidor") {
      palabra = std::string(valor);
    } else if (clave == "detalle") {
      detalle = std::string(valor);
    } else if (clave == "ultimo") {
      r.ultimo = plataforma::leer_natural<std::uint64_t>(valor).value_or(0);
    } else if (clave == "aviso") {
      if (auto a = leer_aviso(valor)) r.avisos.push_back(std::move(*a));
    }
  }
  if (palabra && !palabra->empty()) r.servidor.emplace(std::move(*palabra), detalle.value_or(""));
  return r;
}

std::optional<ResumenServicio> resumir_servicio(const std::optional<RespuestaEstado>& r) {
  if (!r || r->codigo.empty()) return std::nullopt;
  ResumenServicio s;
  s.codigo = r->codigo;
  s.visor = r->visor;
  if (r->servidor) {
    if (auto v = validar_estado_servidor(r->servidor->first)) s.servidor = std::string(*v);
    s.detalle = r->servidor->second;
  }
  return s;
}

std::optional<std::string> aviso_para_pagina(const AvisoLeido& a) {
  namespace ev = an::evento;
  using T = encuentro::cliente::EstadoServidor::Tipo;
  using M = nucleo::protocolo::MotivoBloqueo;
  if (a.campos.empty()) return std::nullopt;
  const std::string& tipo = a.campos[0];
  std::optional<an::EventoAnfitrion> e;
  if (tipo == "conectado") {
    e = ev::Conectado{campo(a, 1), campo(a, 2)};
  } else if (tipo == "desconectado") {
    e = ev::Desconectado{campo(a, 1), campo(a, 2)};
  } else if (tipo == "rechazado") {
    e = ev::Rechazado{campo(a, 1), campo(a, 2)};
  } else if (tipo == "codigoNuevo") {
    e = ev::CodigoNuevo{campo(a, 1)};
  } else if (tipo == "servidor") {
    for (T t : {T::Conectando, T::EnLinea, T::SinConexion, T::Rechazado}) {
      if (campo(a, 1) == encuentro::cliente::nombre_de_estado(t))
        e = ev::Servidor{encuentro::cliente::EstadoServidor{t, campo(a, 2)}};
    }
  } else if (tipo == "archivoRecibido") {
    e = ev::ArchivoRecibido{campo(a, 1), campo(a, 2), campo(a, 3)};
  } else if (tipo == "archivoLlevado") {
    e = ev::ArchivoLlevado{campo(a, 1), campo(a, 2)};
  } else if (tipo == "bloqueo") {
    for (M m : {M::Ninguno, M::Administrador, M::Protegida}) {
      if (campo(a, 1) == nombre_de_motivo(m)) e = ev::Bloqueo{m};
    }
  }
  if (!e) return std::nullopt;
  return escribir_aviso(*e);
}

bool en_sesion_de_consola() {
  auto consola = plataforma::sesion_de_consola();
  if (!consola) return false;
  auto propia = plataforma::sesion_de_proceso(::getpid());
  if (!propia) return false;
  if (*propia) return **propia == *consola;
  return plataforma::uid_de_sesion(*consola) == ::getuid();
}

fs::path socket_del_servicio() { return plataforma::carpetas_del_servicio().tuberia; }

ClienteServicio::ClienteServicio(fs::path socket, TiemposServicio tiempos)
    : socket_(std::move(socket)), tiempos_(tiempos) {}

std::optional<ClienteServicio::Respuesta> ClienteServicio::consultar(std::string_view pedido) const {
  candados::exigir_libre("una petición al servicio");
  for (int i = 0; i < tiempos_.intentos; ++i) {
    // One byte more than the reply may have: a reply that fills it was longer than one read
    // holds. The service's replies are UTF-8 throughout, which the client's decoding keeps
    // byte for byte (it only ever lengthens what is not UTF-8).
    auto r = plataforma::consultar(socket_, pedido, MAXIMO_RESPUESTA + 1, tiempos_.espera,
                                   tiempos_.ocupada);
    if (r) {
      Respuesta c{std::move(*r), false};
      if (c.texto.size() > MAXIMO_RESPUESTA) {
        c.cortada = true;
        c.texto.resize(MAXIMO_RESPUESTA);
      }
      return c;
    }
    if (r.error() != plataforma::FalloConsulta::Ocupada) return std::nullopt;
    std::this_thread::sleep_for(tiempos_.ocupada);
  }
  return std::nullopt;
}

std::optional<std::string> ClienteServicio::enviar_al_servicio(std::string_view pedido) const {
  auto r = consultar(pedido);
  if (!r) return std::nullopt;
  return std::move(r->texto);
}

bool ClienteServicio::servicio_activo() const {
  return en_sesion_de_consola() && consultar("ESTADO").has_value();
}

std::optional<RespuestaEstado> ClienteServicio::estado_servicio(
    std::optional<std::uint64_t> desde) const {
  if (!en_sesion_de_consola()) return std::nullopt;
  auto r = consultar(desde ? "ESTADO " + std::to_string(*desde) : std::string("ESTADO"));
  if (!r) return std::nullopt;
  return interpretar_estado(r->texto, r->cortada);
}

bool ClienteServicio::compartir_en_servicio() const {
  auto r = enviar_al_servicio("COMPARTIR");
  return r && encuentro::recortar_espacios(*r) == "ok";
}

void EscuchaServicio::ciclo() {
  auto r = servicio_.estado_servicio(conocido_ ? std::optional<std::uint64_t>(ultimo_) : std::nullopt);
  std::optional<ResumenServicio> resumen;
  if (!r) {
    conocido_ = false;
  } else {
    if (!conocido_ || r->ultimo < ultimo_) {
      ultimo_ = r->ultimo;
    } else {
      for (const AvisoLeido& a : r->avisos) {
        if (auto pagina = aviso_para_pagina(a)) entorno_.emitir("anfitrion", std::move(*pagina));
      }
      if (!r->avisos.empty()) {
        ultimo_ = r->avisos.back().numero;
      } else if (r->aviso_cortado) {
        // A notice too long for any reply leads every one that holds it: it is passed over.
        ultimo_ = *r->aviso_cortado;
      }
    }
    conocido_ = true;
    resumen = resumir_servicio(r);
  }
  if (!enviado_ || resumen != anterior_) {
    entorno_.emitir("servicio", escribir_resumen_servicio(resumen));
    anterior_ = std::move(resumen);
    enviado_ = true;
  }
}

void escuchar_servicio(const ClienteServicio& servicio, Entorno& entorno, std::stop_token fin) {
  EscuchaServicio escucha(servicio, entorno);
  std::mutex m;
  std::condition_variable_any cv;
  while (!fin.stop_requested()) {
    escucha.ciclo();
    std::unique_lock l(m);
    cv.wait_for(l, fin, servicio.tiempos().ciclo, [] { return false; });
  }
}

}  // namespace app
