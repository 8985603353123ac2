#pragma once
// What the viewer tests share: the app's services in memory, page channels that record what
// they get, and a real host engine on a loopback port whose capture, input and clipboard are
// the scripted session doubles.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encuentro/cliente/registro.h"
#include "encuentro/cliente/relevo.h"
#include "nucleo/anfitrion.h"
#include "nucleo/anfitrion/llamadas.h"
#include "nucleo/canal.h"
#include "nucleo/visor.h"
#include "tests/fixtures/dobles_sesion.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/fixtures/red.h"
#include "tests/fixtures/servicios_visor.h"

namespace prueba {

using fixtures::ServiciosDoble;

namespace an = nucleo::anfitrion;
namespace pr = nucleo::protocolo;
namespace vi = nucleo::visor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the page got on one channel.
struct Pagina {
  struct Mensaje {
    bool bytes = false;
    pr::Bytes datos;
    std::string json;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Mensaje> recibidos;
  bool cerrada = false;  // the page dropped the channel: sends fail

  std::vector<Mensaje> copia() {
    std::lock_guard l(m);
    return recibidos;
  }
  bool esperar(const std::function<bool(const std::vector<Mensaje>&)>& pred,
               std::chrono::milliseconds limite = 15000ms) {
    std::unique_lock l(m);
    return cv.wait_for(l, limite, [&] { return pred(recibidos); });
  }
  std::size_t cuantos() {
    std::lock_guard l(m);
    return recibidos.size();
  }
};

class CanalGrabado : public vi::CanalPagina {
 public:
  explicit CanalGrabado(std::shared_ptr<Pagina> p) : p_(std::move(p)) {}
  bool enviar_bytes(pr::Bytes d) override { return poner({true, std::move(d), {}}); }
  bool enviar_json(std::string j) override { return poner({false, {}, std::move(j)}); }

 private:
  bool poner(Pagina::Mensaje m) {
    {
      std::lock_guard l(p_->m);
      if (p_->cerrada) return false;
      p_->recibidos.push_back(std::move(m));
    }
    p_->cv.notify_all();
    return true;
  }
  std::shared_ptr<Pagina> p_;
};

// The three channels of one connect, kept by the test.
struct Paginas {
  std::shared_ptr<Pagina> cuadros = std::make_shared<Pagina>();
  std::shared_ptr<Pagina> eventos = std::make_shared<Pagina>();
  std::shared_ptr<Pagina> fin = std::make_shared<Pagina>();
  vi::CanalesPagina canales() {
    return {std::make_unique<CanalGrabado>(cuadros), std::make_unique<CanalGrabado>(fin),
            std::make_unique<CanalGrabado>(eventos)};
  }
  // The end text, once it came.
  std::optional<std::string> texto_fin(std::chrono::milliseconds limite = 15000ms) {
    if (!fin->esperar([](auto& v) { return !v.empty(); }, limite)) return std::nullopt;
    return nlohmann::json::parse(fin->copia().front().json).get<std::string>();
  }
  std::vector<nlohmann::json> eventos_json() {
    std::vector<nlohmann::json> r;
    for (auto& m : eventos->copia()) r.push_back(nlohmann::json::parse(m.json));
    return r;
  }
};

inline an::Tiempos tiempos_host() {
  an::Tiempos t;
  t.espera_lectura = 5000ms;
  t.plazo_admision = 8000ms;
  t.pausa_fallo = 1ms;
  t.sondeo_aceptar = 5ms;
  t.rechazo_lectura = 200ms;
  t.rechazo_total = 500ms;
  t.portapapeles.espera_recibido = 10ms;
  return t;
}

// A real host engine on 127.0.0.1 with its local-network accept loop.
class Host {
 public:
  // `ajustar` may change the configuration last (identity, a company secret...).
  explicit Host(std::string clave_desatendida = {}, std::string codigo = "123456",
                const std::function<void(an::Configuracion&)>& ajustar = {}) {
    auto c = an::crear_configuracion();
    c.nombre = "equipo de prueba";
    c.cuadros_por_segundo = 60;
    carpeta = fs::temp_directory_path() / fmt::format("tolva-visor-host-{}-{}", ::getpid(), contador()++);
    fs::create_directories(carpeta);
    c.carpeta_recibidos = carpeta;
    if (!clave_desatendida.empty()) {
      an::Desatendido d;
      d.clave.assign(clave_desatendida.begin(), clave_desatendida.end());
      c.desatendido = std::move(d);
    }
    if (ajustar) ajustar(c);
    auto h = an::crear_anfitrion(std::move(c), std::move(codigo), tiempos_host());
    EXPECT_TRUE(h.has_value());
    host = *h;
    host->proveedor_captura = fixtures::proveedor_patron(patron);
    host->proveedor_entrada = fixtures::proveedor_entrada_guion(entrada);
    host->proveedor_portapapeles = fixtures::proveedor_portapapeles_guion(portapapeles);
    auto e = fixtures::escuchar_loopback();
    puerto = e.puerto;
    const int fd = e.fd.release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    hilo = std::thread([fd, h = host] { an::aceptar_conexiones_locales(an::Socket(fd), h); });
  }
  ~Host() {
    an::detener(*host);
    if (hilo.joinable()) hilo.join();
    an::esperar_sesiones(*host);
    std::error_code ec;
    fs::remove_all(carpeta, ec);
  }
  std::string direccion() const { return fmt::format("127.0.0.1:{}", puerto); }

  // Joins a call in place of the rendezvous server and its relay: the host gets its end of a
  // loopback pair as an incoming call would give it, unattended when the text says so.
  vi::LlamarEquipo llamar() {
    return [this](const std::string& servidor, const std::string& texto,
                  std::function<void()>) -> nucleo::Resultado<int> {
      {
        std::lock_guard l(m);
        llamadas.push_back({servidor, texto});
      }
      const bool desatendido = texto.find(" desatendido") != std::string::npos;
      std::optional<std::string> boleto;
      if (auto p = texto.find(" desatendido "); p != std::string::npos) boleto = texto.substr(p + 13);
      auto [cliente, servidor_fd] = fixtures::par_tcp();
      an::aceptar_sesion(host, an::Socket(servidor_fd.release()), "127.0.0.1:1", desatendido, boleto);
      return cliente.release();
    };
  }

  // Waits (bounded) until the host has no session, so the next connect is not refused as busy.
  bool esperar_libre() {
    for (int i = 0; i < 2000 && host->ocupado.load(); ++i) std::this_thread::sleep_for(5ms);
    return !host->ocupado.load();
  }

  static int& contador() {
    static int n = 0;
    return n;
  }

  std::shared_ptr<an::Anfitrion> host;
  std::shared_ptr<fixtures::ControlPatron> patron = std::make_shared<fixtures::ControlPatron>();
  std::shared_ptr<fixtures::RegistroEntrada> entrada = std::make_shared<fixtures::RegistroEntrada>();
  std::shared_ptr<fixtures::PortapapelesGuion> portapapeles = std::make_shared<fixtures::PortapapelesGuion>();
  fs::path carpeta;
  std::uint16_t puerto = 0;
  std::thread hilo;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> llamadas;
};

// The host registered with the test rendezvous server under `id` until the end of the scope.
struct Registrado {
  Registrado(fixtures::ServidorEncuentro& s, Host& h, encuentro::cliente::AjustesRelevo ajustes = {},
             encuentro::IdEquipo id = 123456789) {
    encuentro::cliente::Registro r;
    r.servidor = s.servidor();
    r.identidad = encuentro::Identidad{{}, id};
    r.parar = parar;
    r.llamada = an::manejador_de_llamadas(h.host, std::move(ajustes));
    hilo = std::thread([r] { encuentro::cliente::registrar_bloqueando(r); });
  }
  ~Registrado() {
    parar->store(true);
    hilo.join();
  }
  std::shared_ptr<std::atomic<bool>> parar = std::make_shared<std::atomic<bool>>(false);
  std::thread hilo;
};

// A temporary folder removed at the end.
struct Carpeta {
  fs::path ruta;
  Carpeta() {
    ruta = fs::temp_directory_path() / fmt::format("tolva-visor-{}-{}", ::getpid(), Host::contador()++);
    fs::create_directories(ruta);
  }
  ~Carpeta() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
};

// Takes the session out of the slot and closes it, as the command desconectar does.
inline void desconectar(ServiciosDoble& s) {
  std::shared_ptr<vi::SesionVisor> sesion;
  {
    std::lock_guard l(s.ranura.m);
    sesion = std::move(s.ranura.sesion);
    if (sesion) vi::cerrar_visor(*sesion);
  }
}

// Polls (bounded) until `f` holds.
template <typename F>
bool esperar_que(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A host played by the test: it runs the host's handshake with code 123456, answers Hola with
// Bienvenida and then does what the test asks with the channel.
class HostGuion {
 public:
  explicit HostGuion(std::function<void(nucleo::canal::Canal&, int fd)> guion,
                     std::uint8_t capacidades = 0) {
    auto e = fixtures::escuchar_loopback();
    puerto = e.puerto;
    hilo = std::thread([e = std::move(e), guion = std::move(guion), capacidades, this]() mutable {
      fixtures::Fd fd = fixtures::aceptar(e);
      auto c = nucleo::canal::crear_canal(fd.get());
      if (!c) return;
      if (!nucleo::canal::negociar_como_anfitrion(*c, nucleo::canal::bytes_de("123456"))) return;
      auto hola = nucleo::canal::recibir_mensaje(c->lector);
      if (!hola || !std::holds_alternative<pr::Hola>(*hola)) return;
      {
        std::lock_guard l(m);
        hola_recibido_ = std::get<pr::Hola>(*hola);
      }
      (void)nucleo::canal::enviar_mensaje(c->escritor, pr::Bienvenida{"guion", 640, 480, 1, capacidades});
      guion(*c, fd.get());
      terminado = true;
    });
  }
  ~HostGuion() {
    if (hilo.joinable()) hilo.join();
  }
  std::string direccion() const { return fmt::format("127.0.0.1:{}", puerto); }
  std::uint16_t puerto = 0;
  std::optional<pr::Hola> hola_recibido() {
    std::lock_guard l(m);
    return hola_recibido_;
  }
  std::mutex m;
  std::optional<pr::Hola> hola_recibido_;
  std::atomic<bool> terminado{false};
  std::thread hilo;
};


inline vi::OpcionesVisor opciones_prueba() {
  vi::OpcionesVisor o;
  o.nombre = "visor de prueba";
  o.tiempos.archivos.avance = 1ms;
  o.tiempos.portapapeles.espera_recibido = 10ms;
  return o;
}

}  // namespace prueba
