// The app state: its values after setup, the lock rules and the host slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/estado.h"
#include "plataforma/hilos.h"
#include "tests/fixtures/red.h"

namespace {

using namespace std::chrono_literals;
namespace an = nucleo::anfitrion;

app::Estado nuevo_estado(bool iniciar = false, bool compartir = false) {
  return app::Estado("/nada/com.tesvar.tolva/ajustes.json", app::ajustes_nuevos(), "012345", iniciar, compartir);
}

TEST(Estado, TrasElPrimerArranque) {
  const app::Ajustes a = app::ajustes_nuevos();
  app::Estado e("/x/ajustes.json", a, "004711", true, false);
  EXPECT_EQ(e.ruta_ajustes, "/x/ajustes.json");
  EXPECT_EQ(e.identidad, a.identidad);
  EXPECT_EQ(e.codigo->leer(), "004711");
  EXPECT_TRUE(e.al_iniciar);
  EXPECT_FALSE(e.compartir_al_abrir);
  EXPECT_EQ(e.servidor.leer(), "tolva.tesvar.com");
  EXPECT_FALSE(e.cuenta.leer() || e.empresa.leer() || e.turno.leer() || e.pase_cuenta.leer() ||
               e.pase_empresa.leer());
  EXPECT_FALSE(e.desatendido.leer() || e.por_servicio.leer());
  EXPECT_FALSE(e.anfitrion.bloquear()->has_value());
  EXPECT_TRUE(e.soltados.leer().empty());
  EXPECT_EQ(e.ajustes(), a);
}

TEST(Estado, LosAjustesSonLosDeSusMiembros) {
  app::Estado e = nuevo_estado();
  e.servidor.poner(" otro.ejemplo ");
  e.cuenta.poner(app::Cuenta{"a@b"});
  e.desatendido.poner(true);
  e.empresa.poner(app::Empresa{"E", "G"});
  const app::Ajustes a = e.ajustes();
  EXPECT_EQ(a.identidad, e.identidad);
  EXPECT_EQ(a.servidor, " otro.ejemplo ");
  EXPECT_EQ(a.cuenta, app::Cuenta{"a@b"});
  EXPECT_TRUE(a.desatendido);
  EXPECT_EQ(a.empresa, (app::Empresa{"E", "G"}));
}

TEST(Estado, LaColaDeSoltadosGuardaLosOchoUltimos) {
  app::Estado e = nuevo_estado();
  for (int i = 1; i <= 9; ++i) e.encolar_soltado({std::to_string(i)});
  const auto cola = e.soltados.leer();
  ASSERT_EQ(cola.size(), 8u);
  EXPECT_EQ(cola.front().rutas, std::vector<std::filesystem::path>{"2"});
  EXPECT_EQ(cola.back().rutas, std::vector<std::filesystem::path>{"9"});
}

class Candados : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Candados, VariosALaVezSoloEnSuOrden) {
  app::Estado e = nuevo_estado();
  {
    // The host slot, then the settings members, all at once, is the one allowed order.
    auto h = e.anfitrion.bloquear();
    auto s = e.servidor.bloquear();
    auto c = e.cuenta.bloquear();
    auto d = e.desatendido.bloquear();
    auto m = e.empresa.bloquear();
    EXPECT_EQ(app::candados::sostenidos(), 5);
  }
  EXPECT_EQ(app::candados::sostenidos(), 0);
  // Any other pairing ends the process.
  EXPECT_DEATH(
      {
        auto c = e.cuenta.bloquear();
        auto s = e.servidor.bloquear();
      },
      "fuera de orden");
  EXPECT_DEATH(
      {
        auto s = e.servidor.bloquear();
        auto h = e.anfitrion.bloquear();
      },
      "fuera de orden");
  EXPECT_DEATH(
      {
        auto s = e.servidor.bloquear();
        auto p = e.pase_cuenta.bloquear();
      },
      "fuera de orden");
  EXPECT_DEATH(
      {
        auto t = e.turno.bloquear();
        auto s = e.servidor.bloquear();
      },
      "fuera de orden");
  EXPECT_DEATH(
      {
        auto t = e.turno.bloquear();
        (void)e.turno.leer();
      },
      "fuera de orden");
}

TEST_F(Candados, NingunoDuranteUnaPeticionOUnaLlamadaAlLlavero) {
  app::Estado e = nuevo_estado();
  const app::PeticionCuenta p{app::Metodo::Post, "https://127.0.0.1:1/api/x", {}, {}, app::Json::object(), true};
  EXPECT_DEATH(
      {
        auto c = e.cuenta.bloquear();
        (void)e.cliente_cuenta.pedir(p);
      },
      "petición al servidor de cuentas con un candado del estado tomado");
  EXPECT_DEATH(e.turno.con([&](auto&) { (void)app::Llavero().leer("x"); }), "llavero con un candado");
  EXPECT_DEATH(e.pase_empresa.con([&](auto&) { app::Llavero().borrar("x"); }), "llavero con un candado");
  // The host slot alone may stay held: a host start can wait for the account server.
  auto h = e.anfitrion.bloquear();
  EXPECT_FALSE(e.cliente_cuenta.pedir(p));
}

TEST_F(Candados, UnaExcepcionDentroDeUnCandadoTerminaElProceso) {
  app::Estado e = nuevo_estado();
  EXPECT_DEATH(
      {
        try {
          e.servidor.con([](std::string&) { throw std::runtime_error("a medias"); });
        } catch (const std::exception&) {
        }
      },
      "una excepción salió de un candado");
}

// A host restart (the slot held while server, company and unattended flag are read one at a
// time) while another thread saves the settings (four locks at once) and a third changes
// them: every round of each completes.
TEST(Estado, ReiniciarElAnfitrionMientrasSeGuardanLosAjustes) {
  app::Estado e = nuevo_estado();
  constexpr int VUELTAS = 2000;
  std::atomic<int> guardados{0};
  std::thread guardar = plataforma::lanzar_hilo("tolva-guardar", [&] {
    for (int i = 0; i < VUELTAS; ++i) {
      (void)e.ajustes();
      ++guardados;
    }
  });
  std::thread cambiar = plataforma::lanzar_hilo("tolva-cambiar", [&] {
    for (int i = 0; i < VUELTAS; ++i) {
      e.desatendido.poner(i % 2 == 0);
      e.empresa.poner(i % 3 ? std::optional(app::Empresa{"E", {}}) : std::nullopt);
      e.servidor.poner(i % 2 ? "a" : "b");
    }
  });
  for (int i = 0; i < VUELTAS; ++i) {
    e.anfitrion.con([&](std::optional<app::ManejoAnfitrion>&) {
      (void)e.servidor.leer();
      (void)e.empresa.leer();
      (void)e.desatendido.leer();
    });
  }
  guardar.join();
  cambiar.join();
  EXPECT_EQ(guardados.load(), VUELTAS);
}

// A host with its accept loop on a loopback port and one silent viewer in admission.
struct AnfitrionEnMarcha {
  AnfitrionEnMarcha() {
    an::Tiempos t;
    t.sondeo_aceptar = 10ms;
    t.espera_lectura = 300ms;
    t.plazo_admision = 300ms;
    anfitrion = an::crear_anfitrion(an::Configuracion{}, "123456", t).value();
    auto e = fixtures::escuchar_loopback();
    puerto = e.puerto;
    ::fcntl(e.fd.get(), F_SETFL, ::fcntl(e.fd.get(), F_GETFL) | O_NONBLOCK);
    std::vector<std::thread> hilos;
    hilos.push_back(plataforma::lanzar_hilo(
        "tolva-red-local", [s = std::move(e.fd), a = anfitrion]() mutable { an::aceptar_conexiones_locales(std::move(s), a); }));
    manejo.emplace(anfitrion, std::move(hilos));
    visor = fixtures::conectar_loopback(puerto);
  }
  bool sesiones_vacias() {
    std::lock_guard l(anfitrion->m_sesiones);
    return anfitrion->sesiones.empty();
  }
  std::shared_ptr<an::Anfitrion> anfitrion;
  std::uint16_t puerto = 0;
  std::optional<app::ManejoAnfitrion> manejo;
  fixtures::Fd visor;
};

TEST(ManejoAnfitrion, ApagarEsperaASusHilosYASusSesiones) {
  AnfitrionEnMarcha m;
  // The silent viewer's session thread joins the host's list.
  for (int i = 0; i < 500 && m.sesiones_vacias(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(m.sesiones_vacias());

  app::detener_anfitrion(*m.manejo);
  EXPECT_TRUE(m.anfitrion->detenido.load());
  EXPECT_TRUE(m.sesiones_vacias());
  // The accept loop is gone with its listener.
  EXPECT_THROW(fixtures::conectar_loopback(m.puerto), std::runtime_error);
  // A second stop finds nothing to wait for; so does the release.
  app::detener_anfitrion(*m.manejo);
  app::apagar_anfitrion(std::move(*m.manejo));
}

TEST(ManejoAnfitrion, ElQueSaleDelEstadoSeDetiene) {
  app::Estado e = nuevo_estado();
  AnfitrionEnMarcha m;
  e.anfitrion.poner(std::move(m.manejo));
  EXPECT_FALSE(m.anfitrion->detenido.load());
  // Replacing the slot's host stops the one that was there.
  AnfitrionEnMarcha otro;
  e.anfitrion.poner(std::move(otro.manejo));
  EXPECT_TRUE(m.anfitrion->detenido.load());
  EXPECT_FALSE(otro.anfitrion->detenido.load());
  // Emptying it stops the other.
  e.anfitrion.poner(std::nullopt);
  EXPECT_TRUE(otro.anfitrion->detenido.load());
  EXPECT_TRUE(otro.sesiones_vacias());
}

}  // namespace
