#pragma once
// What the service's tests share: the users they ask as, and a pipe server of the service
// running in this process on a socket of its own, with logind's state written for sd-login.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servicio/registro.h"
#include "servicio/supervision.h"
#include "servicio/tuberia.h"
#include "tests/fixtures/servicio_prueba.h"

namespace prueba {

namespace fs = std::filesystem;

// The person at the console, and somebody else.
inline constexpr uid_t USUARIO = 1000;
inline constexpr uid_t OTRO_USUARIO = 1001;
inline const std::string CONSOLA = "7";
inline const std::string OTRA_SESION = "8";

inline std::vector<std::string> lineas_de(const fs::path& ruta) {
  std::vector<std::string> r;
  std::ifstream f(ruta, std::ios::binary);
  std::string l;
  while (std::getline(f, l)) r.push_back(fixtures::sin_hora(l));
  return r;
}

// The console session "7" of USUARIO at seat0, and a second session "8" of the same user.
class ConLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
    logind_ = std::make_unique<fixtures::Logind>();
    logind_->sesion(CONSOLA, USUARIO, ":7");
    logind_->sesion(OTRA_SESION, USUARIO, ":8");
    logind_->consola(CONSOLA, USUARIO);
  }

  std::unique_ptr<fixtures::Logind> logind_;
  fixtures::CarpetaPrueba carpeta_;
};

// The pipe server in a thread of this test, on a socket in the test's folder.
class ConTuberia : public ConLogind {
 protected:
  void SetUp() override {
    ConLogind::SetUp();
    if (IsSkipped()) return;
    arrancar(carpeta_ / "datos");
  }

  void TearDown() override { parar(); }

  void arrancar(std::optional<fs::path> datos, servicio::Tiempos tiempos = tiempos_cortos(),
                bool esperar_socket = true) {
    tuberia_ = std::make_unique<servicio::Tuberia>(
        supervision_, estado_, registro_, std::move(datos),
        [this](const std::string& sesion) -> std::expected<void, std::string> {
          // logind cannot run here: the lock is only recorded (the real call is tested against
          // a stand-in logind on a private bus).
          std::lock_guard l(m_);
          bloqueadas_.push_back(sesion);
          return {};
        },
        tiempos);
    hilo_ = std::thread([this] { tuberia_->servir(socket()); });
    if (esperar_socket) {
      ASSERT_TRUE(fixtures::esperar_que([&] { return fs::exists(socket()); }));
    }
  }

  void parar() {
    if (!tuberia_) return;
    tuberia_->cerrar();
    hilo_.join();
    tuberia_.reset();
  }

  static servicio::Tiempos tiempos_cortos() {
    servicio::Tiempos t;
    t.espera_cliente = std::chrono::milliseconds(500);
    t.reintento_tuberia = std::chrono::milliseconds(50);
    t.reintento_espera = std::chrono::milliseconds(10);
    return t;
  }

  fs::path socket() const { return carpeta_ / "run" / "tuberia"; }
  fs::path archivo_registro() const { return carpeta_ / "registros" / "servicio.log"; }
  std::vector<std::string> registro() const { return lineas_de(archivo_registro()); }

  // A client of USUARIO in the console session.
  std::unique_ptr<fixtures::ClienteComo> app_de_consola() {
    auto c = std::make_unique<fixtures::ClienteComo>(socket(), USUARIO, USUARIO);
    logind_->poner_en_sesion(c->pid(), CONSOLA, USUARIO);
    return c;
  }
  // The helper: a root process whose pid the supervisor published.
  std::unique_ptr<fixtures::ClienteComo> ayudante() {
    auto c = std::make_unique<fixtures::ClienteComo>(socket(), 0, 0);
    supervision_.pid_ayudante.store(c->pid());
    return c;
  }

  std::vector<std::string> bloqueadas() {
    std::lock_guard l(m_);
    return bloqueadas_;
  }

  servicio::Supervision supervision_;
  servicio::EstadoAyudante estado_;
  servicio::Registro registro_{carpeta_ / "registros"};
  std::unique_ptr<servicio::Tuberia> tuberia_;
  std::thread hilo_;
  std::mutex m_;
  std::vector<std::string> bloqueadas_;
};

inline const std::string ESTADO_VACIO = "codigo=\npuerto=0\nvisor=\nservidor=\ndetalle=\nultimo=0";

}  // namespace prueba
