#pragma once
// What the command tests share: the dispatcher's context on a real Estado with the real app
// core behind it (the test account server on loopback, the real credential store, the real
// hosting side), the real Linux system layer pointed at stand-in programs in a temporary
// folder, and an app handle that keeps what the commands give the shell.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/compartir.h"
#include "app/despacho/despacho.h"
#include "app/despacho/ordenes.h"
#include "app/despacho/sistema.h"
#include "app/estado.h"
#include "app/servicios_visor.h"
#include "plataforma/hilos.h"
#include "tests/fixtures/cuenta_servidor/servidor.h"
#include "tests/fixtures/secretos.h"
#include "tests/fixtures/servicio_prueba.h"
#include "tests/visor/comun.h"

namespace prueba {

namespace co = app::despacho;
using Json = nlohmann::json;

// One reply as the page would get it, and the thread that gave it.
struct Contestacion {
  bool ok = false;
  Json valor;
  std::string hilo;
};

// The shell's side of the commands. The GTK shell has its own suite; here every call is kept.
class AppGrabada : public co::Aplicacion {
 public:
  explicit AppGrabada(fs::path recibidos) : recibidos_(std::move(recibidos)) {}
  void emitir(std::string_view evento, std::string carga) override {
    std::lock_guard l(m);
    eventos.emplace_back(std::string(evento), Json::parse(carga));
  }
  std::expected<void, std::string> inicio_al_entrar(bool activo) override {
    std::lock_guard l(m);
    inicio.push_back(activo);
    return {};
  }
  fs::path carpeta_recibidos() override { return recibidos_; }
  std::unique_ptr<vi::CanalPagina> canal(std::uint64_t n) override {
    std::lock_guard l(m);
    auto& p = paginas[n];
    if (!p) p = std::make_shared<Pagina>();
    return std::make_unique<CanalGrabado>(p);
  }
  void salir(int codigo) override {
    std::lock_guard l(m);
    salidas.push_back(codigo);
  }
  std::optional<std::vector<fs::path>> elegir_archivos(const std::string& titulo) override {
    std::lock_guard l(m);
    titulos.push_back(titulo);
    return elegidos;
  }

  std::shared_ptr<Pagina> pagina(std::uint64_t n) {
    std::lock_guard l(m);
    auto& p = paginas[n];
    if (!p) p = std::make_shared<Pagina>();
    return p;
  }

  std::mutex m;
  std::vector<std::pair<std::string, Json>> eventos;
  std::vector<bool> inicio;  // the start at sign-in switched on or off
  std::map<std::uint64_t, std::shared_ptr<Pagina>> paginas;
  std::vector<int> salidas;
  std::vector<std::string> titulos;
  std::optional<std::vector<fs::path>> elegidos;  // what the file dialog gives

 private:
  fs::path recibidos_;
};

// The app's viewer services with the received-files folder in the test's own folder.
class ServiciosPrueba : public app::ServiciosVisor {
 public:
  ServiciosPrueba(app::Estado& e, fs::path recibidos) : app::ServiciosVisor(e), recibidos_(std::move(recibidos)) {}
  fs::path ubicar_carpeta_recibidos() override { return recibidos_; }

 private:
  fs::path recibidos_;
};

// A shell script in the folder, made executable.
inline fs::path guion(const fs::path& carpeta, const std::string& nombre, const std::string& cuerpo) {
  const fs::path p = carpeta / nombre;
  std::ofstream(p) << "#!/bin/sh\n" << cuerpo << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

// Waits (bounded) until `f` holds.
template <typename F>
bool hasta_que(F f, std::chrono::milliseconds limite = 10000ms) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!f()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One dispatcher on a fresh Estado whose server is the test account server; the service's
// socket (`tuberia`) is in the test's folder, where nothing listens unless the test puts a
// stand-in there. The opener and the elevator are scripts that write their arguments, one per
// line, to a file, so a test sees exactly what a started program got.
struct Banco {
  // First of all: the process's session bus is the test keyring's before anything uses it.
  struct Llavero {
    Llavero() { fixtures::SecretServicePrueba::del_proceso(); }
  } llavero;
  Carpeta carpeta;
  fs::path descargas = carpeta.ruta / "Descargas";
  fs::path recibidos = descargas / "Brena Tolva";
  fs::path abiertos = carpeta.ruta / "abiertos";
  fs::path tuberia = carpeta.ruta / "tuberia";
  fixtures::ServidorCuenta cuentas;
  AppGrabada app{recibidos};
  app::HospedajeApp hospedaje{app};
  app::Estado estado{carpeta.ruta / "config" / "ajustes.json", ajustes(), "012345", false, false, opciones_estado()};
  co::SistemaLinux sistema{opciones_sistema()};
  ServiciosPrueba visor{estado, recibidos};
  co::Tareas tareas;
  co::Contexto c{app, estado, sistema, visor, tareas, {}, tiempos()};

  app::Ajustes ajustes() const {
    app::Ajustes a = app::ajustes_nuevos();
    a.servidor = cuentas.servidor();
    return a;
  }
  app::OpcionesEstado opciones_estado() {
    app::OpcionesEstado o;
    o.cuenta = app::ClienteCuenta{15s, cuentas.ca()};
    app::TiemposServicio t;
    t.espera = 500ms;
    o.servicio = app::ClienteServicio(tuberia, t);
    o.hospedaje = &hospedaje;
    return o;
  }
  co::OpcionesSistema opciones_sistema() {
    co::OpcionesSistema o;
    const std::string escribir = fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{}'", abiertos.native());
    o.abridor = guion(carpeta.ruta, "abrir", escribir + "\nprintf '%s\\n' -- >> '" + abiertos.native() + "'").native();
    o.elevador = guion(carpeta.ruta, "elevar", "exit 126").native();
    o.bus = "unix:path=" + (carpeta.ruta / "sin-bus").native();
    o.espera_bus = 500ms;
    o.paso_elevar = 5ms;
    return o;
  }
  static co::Tiempos tiempos() {
    co::Tiempos t;
    t.espera_soltados = 300ms;
    t.paso_soltados = 5ms;
    return t;
  }

  // The calls the opener got, each as its list of arguments.
  std::vector<std::vector<std::string>> aperturas() {
    std::vector<std::vector<std::string>> r(1);
    std::ifstream f(abiertos);
    for (std::string l; std::getline(f, l);) {
      if (l == "--") {
        r.emplace_back();
      } else {
        r.back().push_back(l);
      }
    }
    r.pop_back();
    return r;
  }

  // Invokes a command as the page does and waits for its reply.
  Contestacion invocar(const std::string& comando, const Json& argumentos = Json::object()) {
    return invocar_en(c, comando, argumentos);
  }
  static Contestacion invocar_en(co::Contexto& contexto, const std::string& comando,
                                 const Json& argumentos = Json::object()) {
    auto r = std::make_shared<std::pair<std::mutex, std::optional<Contestacion>>>();
    auto cv = std::make_shared<std::condition_variable>();
    co::Invocacion inv{comando, argumentos, co::Respuesta(comando, [r, cv](bool ok, std::string json) {
                         std::lock_guard l(r->first);
                         r->second = Contestacion{ok, Json::parse(json), plataforma::nombre_de_este_hilo()};
                         cv->notify_all();
                       })};
    co::invocar(contexto, std::move(inv));
    std::unique_lock l(r->first);
    cv->wait_for(l, 20s, [&] { return r->second.has_value(); });
    if (!r->second) {
      ADD_FAILURE() << comando << " no respondió";
      return {};
    }
    return *r->second;
  }
};

}  // namespace prueba
