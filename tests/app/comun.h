#pragma once
// What the account-command tests share: an app state configured for the test account server
// (real HTTPS on loopback), its settings file in a folder of its own, the real credential
// store (gnome-keyring on a private bus), and the hosting side played by the test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ajustes.h"
#include "app/estado.h"
#include "app/hospedaje.h"
#include "app/llavero.h"
#include "tests/fixtures/cuenta_servidor/servidor.h"
#include "tests/fixtures/secretos.h"

namespace prueba_app {

using namespace std::chrono_literals;
using fixtures::PeticionCuentaVista;
using fixtures::RespuestaCuenta;
using Json = nlohmann::json;

// The hosting side (in-process host, the service's pipe, the sign-in start) is not what these
// tests are about: it is played here, recording what the commands ask of it and giving the
// answers the test scripts, so each command's own steps can be checked on their own.
class HospedajePrueba : public app::Hospedaje {
 public:
  std::expected<void, std::string> volver_a_compartir(app::Estado& e) override {
    anotar("volver_a_compartir", e);
    return resultado(falla_volver);
  }
  std::expected<void, std::string> apagar_desatendido(app::Estado& e) override {
    anotar("apagar_desatendido", e);
    return resultado(falla_apagar);
  }
  void sincronizar_servicio(app::Estado& e) override { anotar("sincronizar_servicio", e); }
  app::Comparticion comparticion(app::Estado&) override { return comparte; }
  void iniciar_con_la_sesion(bool activo) override {
    std::lock_guard l(m);
    llamadas.push_back(activo ? "iniciar_con_la_sesion:si" : "iniciar_con_la_sesion:no");
  }

  std::vector<std::string> pedidos() {
    std::lock_guard l(m);
    return llamadas;
  }
  int cuantas(std::string_view nombre) {
    auto v = pedidos();
    return static_cast<int>(std::count(v.begin(), v.end(), nombre));
  }

  std::mutex m;
  std::vector<std::string> llamadas;
  std::optional<std::string> falla_volver;
  std::optional<std::string> falla_apagar;
  app::Comparticion comparte;
  // Runs at each call, with the state as the command left it at that moment.
  std::function<void(const std::string& llamada, app::Estado&)> al_llamar;

 private:
  void anotar(const char* nombre, app::Estado& e) {
    {
      std::lock_guard l(m);
      llamadas.emplace_back(nombre);
    }
    if (al_llamar) al_llamar(nombre, e);
  }
  static std::expected<void, std::string> resultado(const std::optional<std::string>& falla) {
    if (falla) return std::unexpected(*falla);
    return {};
  }
};

// The real store, refusing to write the entries the test names: a store that takes one entry
// and refuses the next cannot be arranged on a real Secret Service.
class LlaveroQueNiega : public app::Llavero {
 public:
  std::expected<void, std::string> guardar(const std::string& nombre, const std::string& valor) override {
    {
      std::lock_guard l(m_);
      if (negadas.contains(nombre)) {
        return std::unexpected(fmt::format(fmt::runtime(app::texto::LLAVERO_NO_GUARDO), "negada en la prueba"));
      }
    }
    return app::Llavero::guardar(nombre, valor);
  }
  void negar(const std::string& nombre) {
    std::lock_guard l(m_);
    negadas.insert(nombre);
  }
  void no_negar_nada() {
    std::lock_guard l(m_);
    negadas.clear();
  }

 private:
  std::mutex m_;
  std::set<std::string> negadas;
};

class ConCuenta : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures::SecretServicePrueba::del_proceso(); }

  ConCuenta() {
    std::string plantilla = (std::filesystem::temp_directory_path() / "tolva-comandos-XXXXXX").string();
    if (!::mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp falló");
    carpeta = plantilla;
    ruta = std::filesystem::path(carpeta) / "com.tesvar.tolva" / "ajustes.json";
    app::Ajustes a = app::ajustes_nuevos();
    a.servidor = srv.servidor();
    nuevo_estado(a);
  }
  ~ConCuenta() override {
    for (const auto& n : {std::string(app::ENTRADA_DESATENDIDO), srv.base(), app::entrada_equipo(srv.base()),
                          app::entrada_secreto(srv.base())}) {
      llavero.borrar(n);
    }
    std::error_code ec;
    std::filesystem::remove_all(carpeta, ec);
  }

  // A state as the setup makes it from `a`.
  void nuevo_estado(const app::Ajustes& a) {
    app::OpcionesEstado o;
    o.cuenta = app::ClienteCuenta{15s, srv.ca()};
    o.llavero = &llavero;
    o.hospedaje = &hospedaje;
    o.reloj = [this] { return reloj.load(); };
    estado = std::make_unique<app::Estado>(ruta, a, "654321", false, false, std::move(o));
  }
  app::Estado& e() { return *estado; }

  // What the file holds now; none when it is not there.
  std::optional<app::Ajustes> archivo() const { return app::leer_ajustes(ruta); }
  bool hay_archivo() const { return std::filesystem::exists(ruta); }
  void borrar_archivo() const { std::filesystem::remove(ruta); }

  // The requests to one path under /api.
  std::vector<PeticionCuentaVista> en(std::string_view ruta_api) const {
    std::vector<PeticionCuentaVista> r;
    const std::string completa = "/api" + std::string(ruta_api);
    for (auto& p : srv.peticiones()) {
      if (p.ruta() == completa) r.push_back(p);
    }
    return r;
  }

  // Signed in as `correo` with credential `credencial` (and nothing saved by it).
  void con_cuenta(const std::string& correo, const std::string& credencial) {
    ASSERT_TRUE(llavero.guardar(srv.base(), credencial));
    estado->cuenta.poner(app::Cuenta{correo});
  }
  // Enrolled in `empresa` with a device credential and secret.
  void con_empresa(const std::string& credencial = "cred-equipo", const std::string& secreto = kSecreto) {
    ASSERT_TRUE(llavero.guardar(app::entrada_equipo(srv.base()), credencial));
    ASSERT_TRUE(app::guardar_secreto(llavero, srv.base(), secreto));
    estado->empresa.poner(app::Empresa{"Talleres", std::nullopt});
    estado->desatendido.poner(true);
  }
  // An open shift with token `token`.
  void con_turno(const std::string& token = "tok-1") {
    app::Turno t;
    t.token = token;
    t.tecnico = app::Tecnico{"tec@talleres", "soporte", "Talleres", 1800000000};
    estado->turno.poner(std::move(t));
  }

  static constexpr const char* kSecreto = "00112233445566778899aabbccddeeff";

  fixtures::ServidorCuenta srv;
  HospedajePrueba hospedaje;
  LlaveroQueNiega llavero;
  std::atomic<std::uint64_t> reloj{1700000000};
  std::string carpeta;
  std::filesystem::path ruta;
  std::unique_ptr<app::Estado> estado;
};

// The body as the client sent it, read back.
inline Json cuerpo(const PeticionCuentaVista& p) { return Json::parse(p.cuerpo); }

}  // namespace prueba_app
