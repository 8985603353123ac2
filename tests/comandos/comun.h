#pragma once
// What the command tests share: the dispatcher's context on a real Estado, the real Linux
// system layer pointed at stand-in programs in a temporary folder, an app handle that keeps
// what the commands give the shell, and the app core's later work as a recording stand-in.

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

#include "app/comandos/comandos.h"
#include "app/comandos/despacho.h"
#include "app/comandos/nucleo_app.h"
#include "app/comandos/sistema.h"
#include "app/estado.h"
#include "plataforma/hilos.h"
#include "tests/visor/comun.h"

namespace prueba {

namespace co = app::comandos;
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
  AppGrabada() : inicio_("/nada/autostart/brena-tolva.desktop", "/nada/brena-tolva") {}
  void emitir(std::string_view evento, std::string carga) override {
    std::lock_guard l(m);
    eventos.emplace_back(std::string(evento), Json::parse(carga));
  }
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
  co::InicioSesion& inicio_sesion() override { return inicio_; }

  std::shared_ptr<Pagina> pagina(std::uint64_t n) {
    std::lock_guard l(m);
    auto& p = paginas[n];
    if (!p) p = std::make_shared<Pagina>();
    return p;
  }

  std::mutex m;
  std::vector<std::pair<std::string, Json>> eventos;
  std::map<std::uint64_t, std::shared_ptr<Pagina>> paginas;
  std::vector<int> salidas;
  std::vector<std::string> titulos;
  std::optional<std::vector<fs::path>> elegidos;  // what the file dialog gives

 private:
  co::InicioSesion inicio_;
};

// The app core's account and hosting work is not built yet: this stands in for it and
// answers every command with the typed arguments it got, so a test sees what the dispatcher
// read. The service pipe answers what the test says.
class NucleoGrabado : public co::NucleoApp {
 public:
  using R = co::ResultadoNucleo;
  R eco(std::string nombre, Json argumentos) {
    std::lock_guard l(m);
    llamadas.push_back(nombre);
    return Json{{nombre, argumentos}}.dump();
  }
  std::optional<std::string> enviar_al_servicio(std::string_view pedido) override {
    std::lock_guard l(m);
    pedidos.emplace_back(pedido);
    return respuesta_servicio;
  }
  R compartir(co::Aplicacion&, app::Estado&, bool a) override { return eco("compartir", {a}); }
  R renovar_codigo(app::Estado&) override { return eco("renovar_codigo", Json::array()); }
  R servicio_estado() override { return eco("servicio_estado", Json::array()); }
  R guardar_servidor(co::Aplicacion&, app::Estado&, const std::string& s) override {
    return eco("guardar_servidor", {s});
  }
  R activar_desatendido(co::Aplicacion&, app::Estado&, const std::string& c) override {
    return eco("activar_desatendido", {c});
  }
  R desactivar_desatendido(co::Aplicacion&, app::Estado&) override {
    return eco("desactivar_desatendido", Json::array());
  }
  R entrar(app::Estado&, const std::string& c, const std::string& k, const std::optional<std::string>& f) override {
    return eco("entrar", {c, k, f ? Json(*f) : Json()});
  }
  R pedir_codigo(app::Estado&, const std::string& c) override { return eco("pedir_codigo", {c}); }
  R elegir_clave(app::Estado&, const std::string& c, const std::string& o, const std::string& k,
                 const std::optional<std::string>& f, bool t, bool n) override {
    return eco("elegir_clave", {c, o, k, f ? Json(*f) : Json(), t, n});
  }
  R salir(co::Aplicacion&, app::Estado&) override { return eco("salir", Json::array()); }
  R abrir_turno(app::Estado&, const std::string& c, const std::string& k, const std::optional<std::string>& f) override {
    return eco("abrir_turno", {c, k, f ? Json(*f) : Json()});
  }
  R cerrar_turno(app::Estado&) override { return eco("cerrar_turno", Json::array()); }
  R inscribir(co::Aplicacion&, app::Estado&, const std::string& c) override { return eco("inscribir", {c}); }
  R equipos_propios(co::Aplicacion&, app::Estado&) override {
    if (fallar) return std::unexpected(std::string("El servidor no contestó."));
    return eco("equipos_propios", Json::array());
  }
  R en_linea(app::Estado&, const std::vector<std::string>& ids) override { return eco("en_linea", {ids}); }
  R renombrar_propio(app::Estado&, const std::string& i, const std::string& n) override {
    return eco("renombrar_propio", {i, n});
  }

  std::mutex m;
  std::vector<std::string> llamadas;
  std::vector<std::string> pedidos;
  std::optional<std::string> respuesta_servicio;
  bool fallar = false;
};

// The app's viewer services with the received-files folder in the test's own folder.
class ServiciosPrueba : public co::ServiciosEstado {
 public:
  ServiciosPrueba(app::Estado& e, fs::path recibidos) : co::ServiciosEstado(e), recibidos_(std::move(recibidos)) {}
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

// One dispatcher on a fresh Estado. The opener and the elevator are scripts that write their
// arguments, one per line, to a file, so a test sees exactly what a started program got.
struct Banco {
  Carpeta carpeta;
  fs::path descargas = carpeta.ruta / "Descargas";
  fs::path recibidos = descargas / "Brena Tolva";
  fs::path abiertos = carpeta.ruta / "abiertos";
  app::Estado estado{carpeta.ruta / "config" / "ajustes.json", app::ajustes_nuevos(), "012345", false, false};
  AppGrabada app;
  NucleoGrabado nucleo;
  co::SistemaLinux sistema{opciones_sistema()};
  ServiciosPrueba visor{estado, recibidos};
  co::Tareas tareas;
  co::Contexto c{app, estado, nucleo, sistema, visor, tareas, {}, tiempos()};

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
