#include "encuentro/cliente/relevo.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <span>

// GCC 12 sees asio's coroutine frames allocated with aligned_alloc and freed by the frame's
// own operator delete (which calls aligned_delete) as a mismatch once both are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace encuentro::cliente {

namespace {

using namespace asio::experimental::awaitable_operators;
using Reloj = std::chrono::steady_clock;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::size_t LECTURA_LOCAL = 65536;
constexpr std::size_t LECTURA_DIRECTA = 8192;
constexpr std::string_view CAMBIO = "CAMBIO";
constexpr std::string_view CANDIDATOS = "CANDIDATOS ";

auto tupla() { return asio::as_tuple(asio::use_awaitable); }

// Everything one relay works with. All of it is used on the connection's executor (a
// strand), so only the switch state and the queue need locks of their own.
struct Relevo {
  Relevo(std::shared_ptr<ConexionWs> w, tcp::socket s, OpcionesDirecta o, Tiempos t)
      : ws(std::move(w)),
        local(std::move(s)),
        acepta(o.acepta),
        tiempos(t),
        ex(local.get_executor()),
        cola(std::make_shared<ColaSalida>(ex)),
        linea(std::make_shared<CanalLinea>(ex, 1)),
        par(std::make_shared<CanalPar>(ex, 1)),
        cambio(std::make_shared<EstadoCambio>()),
        fin(ex, 2),
        fin_escritor(ex, 1),
        despertar_hacia(ex),
        despertar_desde(ex),
        reloj_silencio(ex),
        reloj_ping(ex),
        ultimo_del_servidor(std::make_shared<std::atomic<Reloj::rep>>(
            Reloj::now().time_since_epoch().count())) {}

  std::shared_ptr<ConexionWs> ws;
  tcp::socket local;
  bool acepta;
  Tiempos tiempos;
  asio::any_io_executor ex;
  std::shared_ptr<ColaSalida> cola;
  std::shared_ptr<CanalLinea> linea;
  bool linea_usada = false;
  std::shared_ptr<CanalPar> par;
  std::shared_ptr<EstadoCambio> cambio;
  asio::experimental::concurrent_channel<void(error_code)> fin;
  asio::experimental::concurrent_channel<void(error_code)> fin_escritor;
  // Cancelled to wake the direction to the server (a writer half for it) and the wait for
  // the own pair after the peer's CAMBIO.
  asio::steady_timer despertar_hacia;
  asio::steady_timer despertar_desde;
  asio::steady_timer reloj_silencio;
  asio::steady_timer reloj_ping;
  // Control frames are seen inside the connection's reads; their callback only stamps this.
  std::shared_ptr<std::atomic<Reloj::rep>> ultimo_del_servidor;

  bool intento_pendiente = true;
  // The answering side holds its writer half until the peer's CAMBIO.
  std::optional<directa::EscritorDirecto> escritor_retenido;
  // A writer half waiting to be taken by the direction to the server.
  std::optional<directa::EscritorDirecto> escritor_para_hacia;
  std::optional<directa::LectorDirecto> lector;
  bool hacia_terminada = false;
  // The queue refused a ping: the server's side is gone, and the direction to it ends.
  bool ping_rechazado = false;
  bool desde_terminada = false;
  bool desde_directa = false;
  bool terminando = false;

  void marcar_servidor() {
    ultimo_del_servidor->store(Reloj::now().time_since_epoch().count());
  }
  Reloj::time_point ultimo() const {
    return Reloj::time_point(Reloj::duration(ultimo_del_servidor->load()));
  }
  void entregar_escritor(directa::EscritorDirecto e) {
    if (hacia_terminada) return;  // that direction is gone: the half is dropped
    escritor_para_hacia = std::move(e);
    despertar_hacia.cancel();
  }
};

// Writes all of `datos` to the loopback socket.
asio::awaitable<bool> escribir_local(Relevo& r, std::span<const std::uint8_t> datos) {
  auto [ec, n] = co_await asio::async_write(r.local, asio::buffer(datos.data(), datos.size()), tupla());
  co_return !ec && n == datos.size();
}

// The server hears from this side every `ping_relevo`, from the start until the direction to
// it ends, also while that direction waits for the direct stream to take more bytes.
asio::awaitable<void> latir(std::shared_ptr<Relevo> r) {
  for (;;) {
    if (r->terminando || r->hacia_terminada) co_return;
    if (!r->cola->poner(MensajeSalida::ping())) {
      r->ping_rechazado = true;
      r->despertar_hacia.cancel();
      co_return;
    }
    r->reloj_ping.expires_after(r->tiempos.ping_relevo);
    co_await r->reloj_ping.async_wait(tupla());
  }
}

asio::awaitable<void> copiar_hacia_servidor(std::shared_ptr<Relevo> r) {
  std::vector<std::uint8_t> buffer = r->cola->bufer();
  std::optional<directa::EscritorDirecto> escritor;
  for (;;) {
    if (r->terminando || r->ping_rechazado) break;
    if (!escritor && r->escritor_para_hacia) {
      // Every binary message queued so far goes before the CAMBIO; every later byte goes
      // direct.
      escritor = std::move(r->escritor_para_hacia);
      r->escritor_para_hacia.reset();
      if (!r->cola->poner(MensajeSalida::texto(CAMBIO))) break;
      avisar_si_directa(*r->cambio);
    }
    error_code ec;
    if (buffer.size() < LECTURA_LOCAL) buffer.resize(LECTURA_LOCAL);
    const std::size_t n = r->local.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Waiting for readability consumes nothing, so losing this race to the timer is free.
      r->despertar_hacia.expires_at(Reloj::time_point::max());
      co_await (r->local.async_wait(tcp::socket::wait_read, tupla()) ||
                r->despertar_hacia.async_wait(tupla()));
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec || n == 0) break;
    if (escritor) {
      auto escrito = co_await escritor->escribir_todo(std::span<const std::uint8_t>(buffer.data(), n));
      if (!escrito) break;
      continue;
    }
    // The bytes go in the buffer they were read into; the next read takes another.
    if (!r->cola->poner({MensajeSalida::Tipo::Binario, std::exchange(buffer, r->cola->bufer()), n}))
      break;
  }
  if (escritor) {
    (void)co_await escritor->cerrar();
  }
  r->hacia_terminada = true;
  r->reloj_ping.cancel();
  r->escritor_para_hacia.reset();
  r->fin.try_send(error_code{});
}

// The own pair after the peer's CAMBIO: at most `espera_directa`.
asio::awaitable<void> esperar_directa(Relevo& r) {
  const auto limite = Reloj::now() + r.tiempos.espera_directa;
  while (!r.lector && r.intento_pendiente && !r.terminando && Reloj::now() < limite) {
    r.despertar_desde.expires_at(limite);
    co_await r.despertar_desde.async_wait(tupla());
  }
}

// After the switch the WebSocket carries no session bytes; it is read and dropped so the
// connection (and its pongs) stay alive until the relay ends.
asio::awaitable<void> drenar_servidor(std::shared_ptr<Relevo> r) {
  for (;;) {
    auto m = co_await r->ws->leer_prestado();
    if (!m) co_return;
    r->marcar_servidor();
  }
}

asio::awaitable<void> copiar_desde_servidor(std::shared_ptr<Relevo> r) {
  for (;;) {
    // Binary messages go to the loopback socket from the connection's own buffer.
    auto m = co_await r->ws->leer_prestado();
    if (!m || r->terminando) break;
    r->marcar_servidor();
    if (!m->texto) {
      if (!co_await escribir_local(*r, m->datos)) break;
      continue;
    }
    const std::string_view t(reinterpret_cast<const char*>(m->datos.data()), m->datos.size());
    if (t == CAMBIO) {
      if (!r->lector && r->intento_pendiente) {
        co_await esperar_directa(*r);
      }
      if (!r->lector || r->terminando) break;
      if (r->escritor_retenido) {
        r->entregar_escritor(std::move(*r->escritor_retenido));
        r->escritor_retenido.reset();
      }
      avisar_si_directa(*r->cambio);
      r->desde_directa = true;
      r->reloj_silencio.cancel();
      asio::co_spawn(r->ex, drenar_servidor(r), asio::detached);
      auto lector = std::move(*r->lector);
      r->lector.reset();
      std::vector<std::uint8_t> buffer(LECTURA_DIRECTA);
      for (;;) {
        auto n = co_await lector.leer(buffer);
        if (!n || *n == 0 || r->terminando) break;
        if (!co_await escribir_local(*r, {buffer.data(), *n})) break;
      }
      break;
    }
    if (t.size() > CANDIDATOS.size() - 1 && t.starts_with(CANDIDATOS) && !r->linea_usada) {
      // Only the first line reaches the attempt; a gone attempt just drops it.
      r->linea_usada = true;
      r->linea->try_send(error_code{}, std::string(t));
    }
  }
  r->desde_terminada = true;
  r->fin.try_send(error_code{});
}

// Receives the attempt's pair (or its empty close) and puts each half where it belongs.
asio::awaitable<void> recibir_par(std::shared_ptr<Relevo> r) {
  auto [ec, par] = co_await r->par->async_receive(tupla());
  r->intento_pendiente = false;
  if (!ec && !r->terminando) {
    if (r->acepta) {
      // The answering side switches only when the caller's CAMBIO arrives.
      r->escritor_retenido = std::move(par.escritor);
    } else {
      r->entregar_escritor(std::move(par.escritor));
    }
    r->lector = std::move(par.lector);
  }
  r->despertar_desde.cancel();
}

// Ends the direction from the server when nothing at all has come from it for
// `silencio_relevo` while it still carries the session.
asio::awaitable<void> vigilar_silencio(std::shared_ptr<Relevo> r) {
  for (;;) {
    if (r->terminando || r->desde_directa || r->desde_terminada) co_return;
    const auto limite = r->ultimo() + r->tiempos.silencio_relevo;
    if (Reloj::now() >= limite) {
      r->ws->cortar();
      co_return;
    }
    r->reloj_silencio.expires_at(limite);
    co_await r->reloj_silencio.async_wait(tupla());
  }
}

// Waits for one message on `canal` at most `limite`; false when the time ran out.
asio::awaitable<bool> esperar_fin(asio::experimental::concurrent_channel<void(error_code)>& canal,
                                  Tiempos::ms limite) {
  asio::steady_timer reloj(co_await asio::this_coro::executor, limite);
  auto r = co_await (canal.async_receive(tupla()) || reloj.async_wait(tupla()));
  co_return r.index() == 0;
}

}  // namespace

bool ColaSalida::poner(MensajeSalida m) {
  {
    std::lock_guard b(m_);
    if (cerrada_) return false;
    cola_.push_back(std::move(m));
  }
  aviso_.try_send(error_code{});
  return true;
}

std::vector<std::uint8_t> ColaSalida::bufer() {
  std::lock_guard b(m_);
  if (libres_.empty()) return {};
  auto v = std::move(libres_.back());
  libres_.pop_back();
  return v;
}

void ColaSalida::devolver(std::vector<std::uint8_t> v) {
  std::lock_guard b(m_);
  // A few are enough for the messages in flight; the rest are let go.
  if (libres_.size() < 4) libres_.push_back(std::move(v));
}

void ColaSalida::cerrar() {
  {
    std::lock_guard b(m_);
    cerrada_ = true;
  }
  aviso_.try_send(error_code{});
}

asio::awaitable<std::optional<MensajeSalida>> ColaSalida::tomar() {
  for (;;) {
    {
      std::lock_guard b(m_);
      if (!cola_.empty()) {
        auto m = std::move(cola_.front());
        cola_.pop_front();
        co_return m;
      }
      if (cerrada_) co_return std::nullopt;
    }
    // A wake-up that found nothing new is harmless: the loop looks again.
    auto [ec] = co_await aviso_.async_receive(tupla());
    if (ec) co_return std::nullopt;
  }
}

asio::awaitable<void> escribir_mensajes(std::shared_ptr<ConexionWs> ws,
                                        std::shared_ptr<ColaSalida> cola, Tiempos::ms limite) {
  for (;;) {
    auto m = co_await cola->tomar();
    if (!m) break;
    // Braced ifs rather than a switch: GCC 12 mishandles a co_await inside a case.
    ResultadoEncuentro<void> r;
    if (m->tipo == MensajeSalida::Tipo::Binario) {
      r = co_await ws->mandar_binario(m->bytes());
      cola->devolver(std::move(m->datos));
    } else if (m->tipo == MensajeSalida::Tipo::Texto) {
      const std::string_view texto(reinterpret_cast<const char*>(m->bytes().data()), m->bytes().size());
      r = co_await ws->mandar_texto(texto);
    } else {
      r = co_await ws->mandar_ping();
    }
    if (!r) break;
  }
  // Nothing more goes out: whoever still puts learns it at once.
  cola->cerrar();
  co_await ws->cerrar(limite);
}

void avisar_si_directa(EstadoCambio& cambio) {
  if (cambio.cambiadas.fetch_add(1) + 1 != 2) return;
  std::function<void()> aviso;
  {
    std::lock_guard b(cambio.cerrojo);
    aviso = std::exchange(cambio.aviso, nullptr);
  }
  if (aviso) aviso();
}

IntentoDirecta intento_directa_real() {
  return [](OpcionesDirecta o, PonerTexto poner, std::shared_ptr<CanalLinea> linea,
            std::shared_ptr<CanalPar> par, std::shared_ptr<EstadoCambio> cambio) {
    return directa::intentar_directa(std::move(o), std::move(poner), std::move(linea),
                                     std::move(par), std::move(cambio));
  };
}

asio::awaitable<void> retransmitir(std::shared_ptr<ConexionWs> ws, tcp::socket local,
                                   OpcionesDirecta opciones, AjustesRelevo ajustes) {
  auto r = std::make_shared<Relevo>(std::move(ws), std::move(local), opciones, ajustes.tiempos);
  r->ws->al_control([u = r->ultimo_del_servidor] {
    u->store(Reloj::now().time_since_epoch().count());
  });
  {
    std::lock_guard b(r->cambio->cerrojo);
    if (opciones.directa) r->cambio->aviso = [] {};
  }

  asio::co_spawn(r->ex, escribir_mensajes(r->ws, r->cola, r->tiempos.gracia_escritor),
                 [r](std::exception_ptr) { r->fin_escritor.try_send(error_code{}); });

  // The callable and the signal live until the attempt has ended, whenever that is.
  auto intento = std::make_shared<IntentoDirecta>(ajustes.intento ? ajustes.intento
                                                                  : intento_directa_real());
  auto senal = std::make_shared<asio::cancellation_signal>();
  PonerTexto poner = [cola = r->cola](std::string t) {
    return cola->poner(MensajeSalida::texto(t));
  };
  asio::co_spawn(r->ex, (*intento)(std::move(opciones), std::move(poner), r->linea, r->par, r->cambio),
                 asio::bind_cancellation_slot(senal->slot(),
                                              [senal, intento](std::exception_ptr) {}));
  asio::co_spawn(r->ex, recibir_par(r), asio::detached);
  asio::co_spawn(r->ex, vigilar_silencio(r), asio::detached);
  asio::co_spawn(r->ex, copiar_hacia_servidor(r), asio::detached);
  asio::co_spawn(r->ex, latir(r), asio::detached);
  asio::co_spawn(r->ex, copiar_desde_servidor(r), asio::detached);

  // The first direction to end gives the other its grace.
  co_await r->fin.async_receive(tupla());
  co_await esperar_fin(r->fin, r->tiempos.gracia);

  // Stop the attempt (a pair it still hands over is dropped with the channel), then let the
  // writer send what is queued and the close message.
  r->terminando = true;
  senal->emit(asio::cancellation_type::terminal);
  r->linea->close();
  r->par->close();
  r->cola->cerrar();
  co_await esperar_fin(r->fin_escritor, r->tiempos.gracia_escritor);

  // Close everything: the session layer reads the end of its stream; whatever still waits
  // on a socket or timer ends with it.
  error_code ec;
  r->local.close(ec);
  r->ws->cortar();
  r->despertar_hacia.cancel();
  r->despertar_desde.cancel();
  r->reloj_silencio.cancel();
  r->reloj_ping.cancel();
  r->escritor_retenido.reset();
  r->escritor_para_hacia.reset();
  r->lector.reset();
}

void lanzar_retransmision(std::shared_ptr<ConexionWs> ws, tcp::socket local,
                          OpcionesDirecta opciones, AjustesRelevo ajustes) {
  auto ex = local.get_executor();
  asio::co_spawn(ex, retransmitir(std::move(ws), std::move(local), std::move(opciones), std::move(ajustes)),
                 asio::detached);
}

}  // namespace encuentro::cliente
