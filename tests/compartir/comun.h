#pragma once
// What the hosting tests share. Each test runs as root in a network namespace of its own (only
// loopback, up), so the in-process host takes the product's port 47800 without meeting anything
// else on the machine, and in a mount namespace of its own where logind's state is written for
// sd-login. ctest runs every test in a fresh process: the namespaces are entered while the
// process still has a single thread.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/compartir.h"
#include "app/entorno.h"
#include "app/instantanea.h"
#include "app/estado.h"
#include "app/servicio.h"
#include "app/sincronia.h"
#include "servicio/registro.h"
#include "servicio/supervision.h"
#include "servicio/tuberia.h"
#include "tests/fixtures/servicio_prueba.h"

namespace prueba {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr uid_t USUARIO = 1000;
inline const std::string CONSOLA = "7";

// The shell as the app core sees it: every event and every sign-in start switch, kept.
class EntornoGrabado : public app::Entorno {
 public:
  explicit EntornoGrabado(fs::path recibidos) : recibidos_(std::move(recibidos)) {}

  void emitir(std::string_view evento, std::string carga) override {
    std::lock_guard l(m_);
    eventos_.emplace_back(std::string(evento), std::move(carga));
    cv_.notify_all();
  }
  std::expected<void, std::string> inicio_al_entrar(bool activo) override {
    std::lock_guard l(m_);
    inicio_.push_back(activo);
    return {};
  }
  fs::path carpeta_recibidos() override { return recibidos_; }

  // The payloads of one event, in order.
  std::vector<std::string> de(std::string_view evento) {
    std::lock_guard l(m_);
    std::vector<std::string> r;
    for (const auto& [n, c] : eventos_)
      if (n == evento) r.push_back(c);
    return r;
  }
  bool esperar(const std::function<bool()>& cumple, std::chrono::milliseconds limite = 15s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limite, [&] {
      l.unlock();
      const bool si = cumple();
      l.lock();
      return si;
    });
  }
  std::vector<bool> inicio() {
    std::lock_guard l(m_);
    return inicio_;
  }

 private:
  fs::path recibidos_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> eventos_;
  std::vector<bool> inicio_;
};

// Short client limits, so a test that expects no reply does not wait long for it.
inline app::TiemposServicio tiempos_cortos() {
  app::TiemposServicio t;
  t.espera = 1000ms;
  t.ocupada = 50ms;
  t.ciclo = 10ms;
  return t;
}

class Aislado : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET)";
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq pedido{};
    std::strncpy(pedido.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &pedido), 0);
    pedido.ifr_flags = static_cast<short>(pedido.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &pedido), 0);
    ::close(s);
    logind_ = std::make_unique<fixtures::Logind>();
    logind_->sesion(CONSOLA, USUARIO, ":7");
    logind_->consola(CONSOLA, USUARIO);
  }

  // This test process becomes the app of the console session.
  void en_la_consola() { logind_->poner_en_sesion(::getpid(), CONSOLA, USUARIO); }

  // A state with its settings file in the test's folder and a client of `socket`.
  std::unique_ptr<app::Estado> estado(const std::string& servidor, fs::path socket,
                                      app::OpcionesAnfitrion anfitrion = {},
                                      app::ClienteCuenta cuenta = {}) {
    app::Ajustes a = app::ajustes_nuevos();
    a.servidor = servidor;
    app::OpcionesEstado o;
    o.cuenta = std::move(cuenta);
    o.servicio = app::ClienteServicio(std::move(socket), tiempos_cortos());
    o.anfitrion = std::move(anfitrion);
    o.hospedaje = &hospedaje_;
    return std::make_unique<app::Estado>(carpeta_ / "config" / "ajustes.json", a, "246810", false,
                                         false, std::move(o));
  }

  std::unique_ptr<fixtures::Logind> logind_;
  fixtures::CarpetaPrueba carpeta_{"tolva-compartir"};
  // The page and the hosting side of every state the test makes; they outlive those states.
  EntornoGrabado pagina_{carpeta_ / "recibidos"};
  app::HospedajeApp hospedaje_{pagina_};
};

// The service's pipe server in a thread of this test, on a socket of the test's folder. This
// process is both the console's app and, when `ayudante` says so, the helper it reports for.
class TuberiaEnProceso {
 public:
  TuberiaEnProceso(fs::path socket, std::optional<fs::path> datos, fs::path registros)
      : socket_(std::move(socket)), registro_(std::move(registros)) {
    servicio::Tiempos t;
    t.espera_cliente = 500ms;
    t.reintento_tuberia = 50ms;
    tuberia_ = std::make_unique<servicio::Tuberia>(
        supervision_, estado_, registro_, std::move(datos),
        [](const std::string&) -> std::expected<void, std::string> { return {}; }, t);
    hilo_ = std::thread([this] { tuberia_->servir(socket_); });
    fixtures::esperar_que([&] { return fs::exists(socket_); });
  }
  ~TuberiaEnProceso() {
    tuberia_->cerrar();
    hilo_.join();
  }
  // Requests as the helper: this process's pid is the one the supervisor published.
  std::optional<std::string> como_ayudante(const std::string& pedido) {
    supervision_.pid_ayudante.store(::getpid());
    auto r = plataforma::consultar(socket_, pedido, 16384, 2s);
    supervision_.pid_ayudante.store(0);
    if (!r) return std::nullopt;
    return *r;
  }
  servicio::Supervision& supervision() { return supervision_; }

 private:
  fs::path socket_;
  servicio::Supervision supervision_;
  servicio::EstadoAyudante estado_;
  servicio::Registro registro_;
  std::unique_ptr<servicio::Tuberia> tuberia_;
  std::thread hilo_;
};

}  // namespace prueba
