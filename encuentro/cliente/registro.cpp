#include "encuentro/cliente/registro.h"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <vector>

#include "encuentro/cliente/peticiones.h"
#include "encuentro/cliente/runtime.h"
#include "plataforma/hilos.h"

namespace encuentro::cliente {

std::string_view nombre_de_estado(EstadoServidor::Tipo tipo) {
  switch (tipo) {
    case EstadoServidor::Tipo::Conectando: return "conectando";
    case EstadoServidor::Tipo::EnLinea: return "enLinea";
    case EstadoServidor::Tipo::SinConexion: return "sinConexion";
    case EstadoServidor::Tipo::Rechazado: return "rechazado";
  }
  return "conectando";
}

namespace {

// Decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> leer_numero(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t valor = 0;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), valor);
  if (ec != std::errc() || fin != t.data() + t.size()) return std::nullopt;
  return valor;
}

}  // namespace

std::optional<Llamada> leer_llamada(std::string_view linea) {
  constexpr std::string_view PREFIJO = "LLAMADA ";
  if (!linea.starts_with(PREFIJO)) return std::nullopt;
  linea.remove_prefix(PREFIJO.size());
  std::vector<std::string_view> partes;
  for (;;) {
    const auto espacio = linea.find(' ');
    partes.push_back(linea.substr(0, espacio));
    if (espacio == std::string_view::npos) break;
    linea.remove_prefix(espacio + 1);
  }
  auto numero = leer_numero(partes[0]);
  if (!numero) return std::nullopt;
  if (partes.size() == 1) return Llamada{*numero, false, std::nullopt};
  if (partes.size() > 3 || partes[1] != "desatendido") return std::nullopt;
  if (partes.size() == 2) return Llamada{*numero, true, std::nullopt};
  return Llamada{*numero, true, std::string(partes[2])};
}

void InformeEstado::poner_estado_servidor(EstadoServidor nuevo) {
  if (ultimo_ == nuevo) return;
  ultimo_ = nuevo;
  if (sumidero_) sumidero_(nuevo);
}

Tiempos::ms siguiente_espera(Tiempos::ms actual, Desenlace desenlace, const Tiempos& tiempos) {
  switch (desenlace) {
    case Desenlace::Rechazo: return tiempos.espera_rechazo;
    case Desenlace::Fallo: return std::min(actual * 2, tiempos.espera_maxima);
    case Desenlace::Perdida: return tiempos.espera_inicial;
  }
  return tiempos.espera_inicial;
}

namespace {

using Reloj = std::chrono::steady_clock;

constexpr const char* LINEA_CORTADA = "Se cortó la conexión con el servidor.";
constexpr const char* SERVIDOR_MUDO = "El servidor dejó de responder.";

// What wakes the registered line: a message, its end, or one of the two intervals. One
// channel carries them all, so nothing waiting on the line is ever cancelled.
struct Evento {
  enum class Tipo { Texto, Otro, Fin, Ping, Vigilar } tipo = Tipo::Fin;
  std::string texto;
};

struct Fase {
  explicit Fase(const asio::any_io_executor& ex)
      : canal(ex, 16), reloj_ping(ex), reloj_vigilancia(ex) {}
  asio::experimental::channel<void(boost::system::error_code, Evento)> canal;
  asio::steady_timer reloj_ping;
  asio::steady_timer reloj_vigilancia;
  Reloj::time_point ultimo_mensaje = Reloj::now();
  bool terminada = false;

  // The intervals stop and the channel takes nothing more. A helper waiting for room in a
  // full channel is woken by the cancel: this Asio's close() wakes only waiting receivers,
  // and a sender left waiting would keep the loop's context running for ever.
  void terminar() {
    terminada = true;
    reloj_ping.cancel();
    reloj_vigilancia.cancel();
    canal.cancel();
    canal.close();
  }
};

// Winds the registered phase down however it ends, an exception included; the reader's
// pending read fails once the socket is shut.
struct FinDeFase {
  std::shared_ptr<Fase> fase;
  std::shared_ptr<ConexionWs> conexion;
  ~FinDeFase() {
    fase->terminar();
    conexion->cortar();
  }
};

// Coroutines here never take a temporary as an argument inside a co_await: GCC 12 can
// destroy such a temporary twice. Arguments are named locals.

// The line's only reader.
asio::awaitable<void> leer_linea(std::shared_ptr<ConexionWs> conexion, std::shared_ptr<Fase> fase) {
  for (;;) {
    auto m = co_await conexion->leer_mensaje();
    Evento ev{Evento::Tipo::Fin, {}};
    if (m) ev = m->texto ? Evento{Evento::Tipo::Texto, std::move(m->datos)}
                         : Evento{Evento::Tipo::Otro, {}};
    boost::system::error_code ec;
    co_await fase->canal.async_send(boost::system::error_code{}, std::move(ev),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !m) co_return;
  }
}

// Ticks once at once, then every `intervalo`, until the phase ends.
asio::awaitable<void> marcar(std::shared_ptr<Fase> fase, asio::steady_timer& reloj,
                             Evento::Tipo tipo, Tiempos::ms intervalo) {
  for (;;) {
    boost::system::error_code ec;
    Evento tic{tipo, {}};
    co_await fase->canal.async_send(boost::system::error_code{}, std::move(tic),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec || fase->terminada) co_return;
    reloj.expires_after(intervalo);
    co_await reloj.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (fase->terminada) co_return;
  }
}

// Gives back one place among the calls in progress when it goes.
struct PlazaLlamada {
  explicit PlazaLlamada(std::shared_ptr<std::atomic<int>> e) : en_curso(std::move(e)) {}
  PlazaLlamada(PlazaLlamada&& o) noexcept : en_curso(std::move(o.en_curso)) {}
  ~PlazaLlamada() {
    if (en_curso) en_curso->fetch_sub(1);
  }
  std::shared_ptr<std::atomic<int>> en_curso;
};

void lanzar_llamada(const Registro& r, Llamada llamada) {
  if (!r.llamada) return;
  if (r.en_curso->fetch_add(1) >= LLAMADAS_A_LA_VEZ) {
    r.en_curso->fetch_sub(1);
    if (r.aviso)
      r.aviso(fmt::format("llamada {} ignorada: ya se están contestando {}", llamada.llamada,
                          LLAMADAS_A_LA_VEZ));
    return;
  }
  PlazaLlamada plaza(r.en_curso);
  try {
    plataforma::lanzar_hilo("tolva-llamada",
                            [manejador = r.llamada, servidor = r.servidor,
                             llamada = std::move(llamada), plaza = std::move(plaza)]() mutable {
                              manejador(std::move(servidor), std::move(llamada));
                            })
        .detach();
  } catch (const std::system_error&) {
    // No thread for it: the call is dropped, and its place goes with the lambda.
  }
}

// The registered phase on the line kept from the request. Gives the text of the loss, or
// nothing when it ended because the stop flag was set.
asio::awaitable<std::optional<std::string>> mantener_linea(const Registro& r,
                                                           std::shared_ptr<ConexionWs> conexion) {
  const Tiempos& t = r.tiempos;
  auto ex = co_await asio::this_coro::executor;
  auto fase = std::make_shared<Fase>(ex);
  FinDeFase fin{fase, conexion};
  conexion->al_control([fase] { fase->ultimo_mensaje = Reloj::now(); });
  asio::co_spawn(ex, leer_linea(conexion, fase), asio::detached);
  asio::co_spawn(ex, marcar(fase, fase->reloj_ping, Evento::Tipo::Ping, t.ping), asio::detached);
  asio::co_spawn(ex, marcar(fase, fase->reloj_vigilancia, Evento::Tipo::Vigilar, t.vigilancia),
                 asio::detached);

  // Plain ifs rather than a switch: GCC 12 mishandles locals of a switch that awaits.
  std::optional<std::string> perdida;
  Evento ev;
  for (;;) {
    boost::system::error_code ec;
    ev = co_await fase->canal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ev.tipo == Evento::Tipo::Fin) {
      perdida = LINEA_CORTADA;
      break;
    }
    if (ev.tipo == Evento::Tipo::Texto || ev.tipo == Evento::Tipo::Otro) {
      fase->ultimo_mensaje = Reloj::now();
      if (auto llamada = leer_llamada(ev.texto)) lanzar_llamada(r, std::move(*llamada));
      continue;
    }
    if (ev.tipo == Evento::Tipo::Ping) {
      auto enviado = co_await conexion->mandar_texto("PING");
      if (!enviado) {
        perdida = LINEA_CORTADA;
        break;
      }
      continue;
    }
    // The stop check and the silence limit.
    if (r.parar->load()) {
      co_await conexion->cerrar(t.vigilancia);
      break;
    }
    if (Reloj::now() - fase->ultimo_mensaje >= t.silencio) {
      perdida = SERVIDOR_MUDO;
      break;
    }
  }
  co_return perdida;
}

// Notes in the host's log why an attempt failed. Nothing here may throw in turn: a hook
// that fails is not asked again for this line.
void anotar_fallo(const Registro& r, std::exception_ptr e) noexcept {
  try {
    std::string causa;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      causa = x.what();
    } catch (...) {
      causa = "excepción desconocida";
    }
    if (r.aviso) r.aviso(fmt::format("el registro falló ({}); se hace de nuevo", causa));
  } catch (...) {
  }
}

std::optional<std::string> pedir_pase(const Registro& r) {
  if (!r.pase) return std::nullopt;
  try {
    return r.pase();
  } catch (...) {
    // A provider that fails gives no pase for this attempt.
    return std::nullopt;
  }
}

// One attempt and, when it succeeds, the registered phase; gives the delay before the next.
asio::awaitable<Tiempos::ms> intentar(const Registro& r, InformeEstado& informe, Tiempos::ms espera) {
  const Tiempos& t = r.tiempos;
  std::string comando = fmt::format("REGISTRAR {} {}", r.identidad.id, a_hex(r.identidad.clave));
  if (auto pase = pedir_pase(r)) comando += " " + *pase;

  std::string palabra = "OK";
  auto respuesta = co_await pedir_al_servidor(r.servidor, std::move(comando), std::move(palabra), t);
  if (!respuesta && respuesta.error().tipo == ErrorEncuentro::Tipo::Rechazado) {
    informe.poner_estado_servidor(EstadoServidor::rechazado(respuesta.error().texto));
    co_return siguiente_espera(espera, Desenlace::Rechazo, t);
  }
  if (!respuesta) {
    informe.poner_estado_servidor(
        EstadoServidor::sin_conexion(escribir_error_encuentro(respuesta.error())));
    co_return siguiente_espera(espera, Desenlace::Fallo, t);
  }
  informe.poner_estado_servidor(EstadoServidor::en_linea());
  auto perdida = co_await mantener_linea(r, std::move(respuesta->conexion));
  if (perdida && !r.parar->load()) {
    informe.poner_estado_servidor(EstadoServidor::sin_conexion(std::move(*perdida)));
  }
  co_return siguiente_espera(espera, Desenlace::Perdida, t);
}

}  // namespace

asio::awaitable<void> registrar_equipo(Registro r, InformeEstado& informe) {
  const Tiempos& t = r.tiempos;
  auto ex = co_await asio::this_coro::executor;
  Tiempos::ms espera = t.espera_inicial;
  for (;;) {
    if (r.parar->load()) co_return;
    // A throw from a hook, or from making a call's thread, ends only this attempt: it is
    // noted and taken as a lost line.
    std::exception_ptr fallo;
    try {
      espera = co_await intentar(r, informe, espera);
    } catch (...) {
      fallo = std::current_exception();
    }
    if (fallo) {
      anotar_fallo(r, fallo);
      try {
        if (!r.parar->load()) informe.poner_estado_servidor(EstadoServidor::sin_conexion(LINEA_CORTADA));
      } catch (...) {
      }
      espera = siguiente_espera(espera, Desenlace::Perdida, t);
    }

    asio::steady_timer paso(ex);
    const auto inicio = Reloj::now();
    while (Reloj::now() - inicio < espera && !r.parar->load()) {
      boost::system::error_code ec;
      paso.expires_after(t.paso_espera);
      co_await paso.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

void registrar_bloqueando(Registro registro) {
  InformeEstado informe(registro.estado);
  informe.poner_estado_servidor(EstadoServidor::conectando());
  // The calls this line announces are answered on the network runtime.
  crear_runtime_red();
  asio::io_context contexto(1);
  asio::co_spawn(contexto, registrar_equipo(std::move(registro), informe), asio::detached);
  contexto.run();
}

}  // namespace encuentro::cliente
