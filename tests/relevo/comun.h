#pragma once
// Calls joined through the test rendezvous server: a host side registered with the real
// registration loop that answers with atender_llamada, a viewer side that places the call
// with llamar_equipo, and a scriptable stand-in for the direct attempt whose stream pair is a
// local socket pair (no QUIC peer can be steered step by step; the QUIC path has its own
// suite).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/registro.h"
#include "encuentro/cliente/relevo.h"
#include "encuentro/cliente/runtime.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"

namespace relevo_prueba {

namespace cl = encuentro::cliente;
namespace di = encuentro::directa;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr encuentro::IdEquipo ID_ANFITRION = 123456789;

inline cl::Tiempos tiempos_cortos() {
  cl::Tiempos t;
  t.conectar = 5000ms;
  t.respuesta = 5000ms;
  t.ping = 200ms;
  t.vigilancia = 20ms;
  t.espera_inicial = 50ms;
  t.paso_espera = 10ms;
  t.ping_relevo = 50ms;
  t.gracia = 300ms;
  t.gracia_escritor = 300ms;
  t.espera_directa = 400ms;
  t.silencio_relevo = 10000ms;
  return t;
}

// A mailbox for move-only values handed over between threads.
template <typename T>
class Buzon {
 public:
  void poner(T v) {
    {
      std::lock_guard l(m_);
      cosas_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> tomar(std::chrono::milliseconds limite = 20000ms) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limite, [&] { return !cosas_.empty(); })) return std::nullopt;
    T v = std::move(cosas_.front());
    cosas_.pop_front();
    return v;
  }
  std::size_t cuantos() {
    std::lock_guard l(m_);
    return cosas_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> cosas_;
};

// One end of a local socket pair as a direct stream.
class FlujoSocket final : public di::FlujoDirecto {
 public:
  explicit FlujoSocket(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> escribir(
      std::span<const std::uint8_t> datos) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(datos.data(), datos.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }
  asio::awaitable<std::expected<void, std::error_code>> cerrar() override {
    boost::system::error_code ec;
    s_.shutdown(asio::socket_base::shutdown_send, ec);
    co_return std::expected<void, std::error_code>{};
  }
  asio::awaitable<std::expected<std::size_t, std::error_code>> leer(
      std::span<std::uint8_t> destino) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(destino.data(), destino.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return n;
  }

 private:
  asio::local::stream_protocol::socket s_;
};

// Two direct pairs joined crosswise: what the caller's writer sends, the answerer's reader
// reads, and the other way round.
inline std::pair<di::ParDirecto, di::ParDirecto> pares_cruzados() {
  auto& io = cl::crear_runtime_red();
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto fa = std::make_shared<FlujoSocket>(std::move(a));
  auto fb = std::make_shared<FlujoSocket>(std::move(b));
  return {di::ParDirecto{di::EscritorDirecto(fa), di::LectorDirecto(fa)},
          di::ParDirecto{di::EscritorDirecto(fb), di::LectorDirecto(fb)}};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// What the stand-in attempt does and what it saw.
struct GuionIntento {
  // Lines put on the relay's queue at the start (a real attempt sends one CANDIDATOS line).
  std::vector<std::string> lineas;
  // Handed over after `retraso`; none: the channel is closed empty at once, unless `colgar`.
  std::optional<di::ParDirecto> par;
  std::chrono::milliseconds retraso{0};
  // Never hand anything over; wait until the relay stops the attempt.
  bool colgar = false;

  std::mutex m;
  std::optional<di::OpcionesDirecta> opciones;
  std::vector<std::string> recibidas;  // CANDIDATOS lines that reached the attempt
  std::atomic<bool> terminado{false};
};

inline asio::awaitable<void> juntar_lineas(std::shared_ptr<GuionIntento> g,
                                           std::shared_ptr<di::CanalLinea> linea) {
  for (;;) {
    auto [ec, t] = co_await linea->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::lock_guard l(g->m);
    g->recibidas.push_back(t);
  }
}

inline asio::awaitable<void> intento_guion(std::shared_ptr<GuionIntento> g, di::OpcionesDirecta o,
                                           di::PonerTexto poner,
                                           std::shared_ptr<di::CanalLinea> linea,
                                           std::shared_ptr<di::CanalPar> par,
                                           std::shared_ptr<di::EstadoCambio> cambio) {
  {
    std::lock_guard l(g->m);
    g->opciones = o;
  }
  if (o.directa) {
    std::lock_guard b(cambio->cerrojo);
    cambio->aviso = std::move(o.avisar);
  }
  for (const auto& t : g->lineas) poner(t);
  auto ex = co_await asio::this_coro::executor;
  // Collect the lines the relay passes on while the script runs.
  asio::co_spawn(ex, juntar_lineas(g, linea), asio::detached);
  asio::steady_timer reloj(ex);
  if (g->colgar) {
    reloj.expires_after(std::chrono::hours(1));
    co_await reloj.async_wait(asio::as_tuple(asio::use_awaitable));
  } else if (g->par) {
    reloj.expires_after(g->retraso);
    co_await reloj.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!par->try_send(boost::system::error_code{}, std::move(*g->par))) par->close();
    g->par.reset();
  }
  par->close();
  g->terminado = true;
}

inline cl::IntentoDirecta con_guion(std::shared_ptr<GuionIntento> g) {
  return [g](di::OpcionesDirecta o, di::PonerTexto p, std::shared_ptr<di::CanalLinea> l,
             std::shared_ptr<di::CanalPar> par, std::shared_ptr<di::EstadoCambio> c) {
    return intento_guion(g, std::move(o), std::move(p), std::move(l), std::move(par), std::move(c));
  };
}

// The host side of calls: registered under ID_ANFITRION with the real registration loop;
// every call is answered with atender_llamada and its stream (or error) lands in `flujos`.
class Anfitrion {
 public:
  Anfitrion(fixtures::ServidorEncuentro& s, cl::AjustesRelevo ajustes)
      : parar_(std::make_shared<std::atomic<bool>>(false)) {
    cl::Registro r;
    r.servidor = s.servidor();
    r.identidad.id = ID_ANFITRION;
    r.parar = parar_;
    r.tiempos = ajustes.tiempos;
    r.llamada = [this, ajustes](std::string servidor, cl::Llamada llamada) {
      flujos.poner(cl::esperar_tarea_red<cl::FlujoLocal>(
          cl::atender_llamada(std::move(servidor), llamada.llamada, ajustes)));
    };
    hilo_ = std::thread([r] { cl::registrar_bloqueando(r); });
    EXPECT_TRUE(s.esperar([&] {
      for (const auto& v : s.registros())
        if (v.id == ID_ANFITRION && v.abierto) return true;
      return false;
    }));
  }
  ~Anfitrion() {
    parar_->store(true);
    hilo_.join();
  }
  Buzon<cl::ResultadoEncuentro<cl::FlujoLocal>> flujos;

 private:
  std::shared_ptr<std::atomic<bool>> parar_;
  std::thread hilo_;
};

// Both ends of one joined call.
struct Pareja {
  cl::FlujoLocal visor;
  cl::FlujoLocal anfitrion;
};

inline std::optional<Pareja> llamar(fixtures::ServidorEncuentro& s, Anfitrion& a,
                                    cl::AjustesRelevo ajustes, std::function<void()> avisar = {}) {
  auto visor = cl::esperar_tarea_red<cl::FlujoLocal>(cl::llamar_equipo(
      s.servidor(), fmt::format("LLAMAR {} -", ID_ANFITRION), std::move(avisar), ajustes));
  EXPECT_TRUE(visor.has_value()) << (visor ? "" : cl::escribir_error_encuentro(visor.error()));
  auto anfitrion = a.flujos.tomar();
  EXPECT_TRUE(anfitrion && anfitrion->has_value());
  if (!visor || !anfitrion || !anfitrion->has_value()) return std::nullopt;
  return Pareja{std::move(*visor), std::move(**anfitrion)};
}

inline std::vector<std::uint8_t> al_azar(std::size_t n, unsigned semilla) {
  std::mt19937_64 g(semilla);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

inline bool escribir_todo(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Everything until the end of the stream (bounded by `limite` bytes).
inline std::vector<std::uint8_t> leer_hasta_fin(int fd, std::size_t limite = 1u << 30) {
  std::vector<std::uint8_t> v;
  std::uint8_t b[65536];
  while (v.size() < limite) {
    const ssize_t k = ::recv(fd, b, sizeof b, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    v.insert(v.end(), b, b + k);
  }
  return v;
}

inline std::vector<std::uint8_t> leer_exacto(int fd, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::size_t hecho = 0;
  while (hecho < n) {
    const ssize_t k = ::recv(fd, v.data() + hecho, n - hecho, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    hecho += static_cast<std::size_t>(k);
  }
  v.resize(hecho);
  return v;
}

// Sends `datos` on one socket while another thread reads `esperado` bytes from another. No
// side is shut early: a relay gives the other direction only a short grace once one ends.
struct Trasiego {
  std::vector<std::uint8_t> recibido;
  std::thread escritor, lector;
  void lanzar(int fd_envio, const std::vector<std::uint8_t>& datos, int fd_recibe,
              std::size_t esperado) {
    escritor = std::thread([fd_envio, &datos] { escribir_todo(fd_envio, datos.data(), datos.size()); });
    lector = std::thread([this, fd_recibe, esperado] { recibido = leer_exacto(fd_recibe, esperado); });
  }
  void esperar() {
    escritor.join();
    lector.join();
  }
};

}  // namespace relevo_prueba
