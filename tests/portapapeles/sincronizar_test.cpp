#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "nucleo/portapapeles.h"
#include "nucleo/registro.h"
#include "plataforma/hilos.h"
#include "tests/fixtures/xvfb.h"
#include "tests/portapapeles/otro_programa.h"

namespace {

using namespace nucleo;
using namespace nucleo::portapapeles;
using pruebas::esperar_que;
using pruebas::leer_con_xclip;
using pruebas::XclipDueno;

// The host's loop on a real display, with the messages it sends and the lines it logs.
class Bucle : public ::testing::Test {
 protected:
  fixtures::Xvfb x{320, 240};
  Tiempos tiempos{std::chrono::milliseconds(20), std::chrono::milliseconds(300),
                  std::chrono::milliseconds(5000)};
  std::optional<EmisorTextos> emisor;
  std::thread hilo;
  std::mutex m;
  std::vector<std::string> enviados, lineas;
  bool fallar_envio = false;

  void SetUp() override {
    registro::instalar_sumidero([this](registro::Nivel, std::string_view objetivo, std::string_view t) {
      std::lock_guard l(m);
      if (objetivo == "tolva_nucleo::portapapeles") lineas.emplace_back(t);
    });
  }

  void arrancar() {
    auto [e, r] = crear_cola();
    emisor = std::move(e);
    hilo = plataforma::lanzar_hilo(
        "tolva-portapapeles", [this, r = std::move(r)]() mutable {
          sincronizar_portapapeles(
              proveedor_x11(x.pantalla(), tiempos), std::move(r),
              [this](const protocolo::Mensaje& msg) -> Resultado<void> {
                std::lock_guard l(m);
                enviados.push_back(std::get<protocolo::Portapapeles>(msg).texto);
                if (fallar_envio) return std::unexpected(ErrorNucleo::red("cerrado"));
                return {};
              },
              tiempos);
        });
  }

  // Returns once the loop has taken its starting state: it has placed a text from the queue.
  void sincronizar() {
    ASSERT_TRUE(emisor->enviar("inicio"));
    ASSERT_TRUE(esperar_que([&] { return leer_con_xclip(x.pantalla()) == "inicio"; }));
  }

  // Lets the loop deal with the clipboard's current state: a round after it picked up `marca`.
  std::vector<std::string> hasta(const std::string& marca) {
    EXPECT_TRUE(esperar_que([&] {
      std::lock_guard l(m);
      return !enviados.empty() && enviados.back() == marca;
    }));
    std::lock_guard l(m);
    return enviados;
  }

  void TearDown() override {
    emisor.reset();  // the queue closes and the loop ends within one round
    if (hilo.joinable()) hilo.join();
    registro::instalar_sumidero({});
  }
};

TEST_F(Bucle, LoDeAntesNoSeMandaYLoRecibidoNoVuelve) {
  std::optional<XclipDueno> otro;
  otro.emplace(x.pantalla(), "ya estaba");
  arrancar();
  sincronizar();

  ASSERT_TRUE(emisor->enviar("hola"));
  ASSERT_TRUE(esperar_que([&] { return leer_con_xclip(x.pantalla()) == "hola"; }));
  const std::string grande(LARGO_MAXIMO, 'g');
  ASSERT_TRUE(emisor->enviar(grande));
  ASSERT_TRUE(esperar_que([&] { return leer_con_xclip(x.pantalla()) == grande; }));

  otro.emplace(x.pantalla(), "después");
  EXPECT_EQ(hasta("después"), (std::vector<std::string>{"después"}));
}

TEST_F(Bucle, RecibidosFueraDeLimiteSeDescartan) {
  XclipDueno otro(x.pantalla(), "antes");
  auto vigia = abrir_x11(x.pantalla(), tiempos);
  ASSERT_TRUE(vigia);
  arrancar();
  const auto s0 = (*vigia)->secuencia();
  ASSERT_TRUE(emisor->enviar(""));
  ASSERT_TRUE(emisor->enviar(std::string(LARGO_MAXIMO + 1, 'x')));
  ASSERT_TRUE(emisor->enviar("marca"));
  ASSERT_TRUE(esperar_que([&] { return leer_con_xclip(x.pantalla()) == "marca"; }));
  // Only "marca" took the selection.
  EXPECT_EQ(*(*vigia)->secuencia(), *s0 + 1);
}

TEST_F(Bucle, LoLocalQueNoSeManda) {
  arrancar();
  sincronizar();
  std::optional<XclipDueno> otro;
  otro.emplace(x.pantalla(), "A");
  EXPECT_EQ(hasta("A"), (std::vector<std::string>{"A"}));
  otro.emplace(x.pantalla(), std::string(2000000, 'l'));  // too long: logged once
  ASSERT_TRUE(esperar_que([&] {
    std::lock_guard l(m);
    return !lineas.empty();
  }));
  otro.emplace(x.pantalla(), "");                          // empty
  otro.emplace(x.pantalla(), "\x89PNG", "image/png");      // not text
  otro.emplace(x.pantalla(), "B");
  EXPECT_EQ(hasta("B"), (std::vector<std::string>{"A", "B"}));
  std::lock_guard l(m);
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "lo copiado no pasa al otro equipo: es muy largo (1953 KB; hasta 1024 KB)"}));
}

TEST_F(Bucle, UnaImagenNoBorraElUltimoTexto) {
  arrancar();
  sincronizar();
  std::optional<XclipDueno> otro;
  otro.emplace(x.pantalla(), "A");
  EXPECT_EQ(hasta("A"), (std::vector<std::string>{"A"}));
  otro.emplace(x.pantalla(), "\x89PNG", "image/png");
  otro.emplace(x.pantalla(), "A");  // equal to the last text dealt with
  otro.emplace(x.pantalla(), "C");
  EXPECT_EQ(hasta("C"), (std::vector<std::string>{"A", "C"}));
}

TEST_F(Bucle, TerminaCuandoFallaElEnvio) {
  fallar_envio = true;
  arrancar();
  sincronizar();
  XclipDueno otro(x.pantalla(), "uno");
  hilo.join();  // ends with the queue still open
  EXPECT_EQ(enviados, (std::vector<std::string>{"uno"}));
  EXPECT_FALSE(emisor->enviar("tarde"));  // the receiver is gone
}

TEST(BucleSinProveedor, TerminaEnSeguida) {
  auto [e, r] = crear_cola();
  bool llamado = false;
  sincronizar_portapapeles([]() -> std::unique_ptr<PortapapelesLocal> { return nullptr; },
                           std::move(r), [&](const protocolo::Mensaje&) -> Resultado<void> {
                             llamado = true;
                             return {};
                           });
  EXPECT_FALSE(llamado);
}

// Xvfb cannot run without XFIXES (it aborts when a client leaves), so the rules for a clipboard
// without a sequence number are checked against this in-memory double.
class SinSecuencia final : public PortapapelesLocal {
 public:
  std::optional<std::uint32_t> secuencia() override { return std::nullopt; }
  std::expected<std::string, FalloLectura> leer() override { return lectura; }
  bool poner(const std::string& t) override {
    lectura = t;
    return true;
  }
  std::expected<std::string, FalloLectura> lectura = std::unexpected(FalloLectura::Ocupado);
};

TEST(Reglas, OcupadoAlEmpezarTomaLaBase) {
  SinSecuencia local;
  auto e = estado_inicial(local);
  EXPECT_TRUE(e.tomar_base);
  EXPECT_FALSE(e.ultimo);
  EXPECT_FALSE(revisar_cambio(e, local).enviar);  // still busy: nothing, base still pending
  EXPECT_TRUE(e.tomar_base);
  local.lectura = "base";
  EXPECT_FALSE(revisar_cambio(e, local).enviar);  // taken as the starting point
  EXPECT_EQ(e.ultimo, "base");
  local.lectura = "nuevo";
  EXPECT_EQ(revisar_cambio(e, local).enviar, "nuevo");
  EXPECT_FALSE(revisar_cambio(e, local).enviar);  // same text again
}

TEST(Reglas, SinSecuenciaElTextoInicialEsElUltimo) {
  SinSecuencia local;
  local.lectura = "inicial";
  auto e = estado_inicial(local);
  EXPECT_FALSE(e.tomar_base);
  EXPECT_EQ(e.ultimo, "inicial");
  EXPECT_FALSE(revisar_cambio(e, local).enviar);
  // A received text ends a pending base and is not sent back.
  local.lectura = std::unexpected(FalloLectura::Ocupado);
  auto e2 = estado_inicial(local);
  aplicar_recibido(e2, local, "del visor");
  EXPECT_FALSE(e2.tomar_base);
  EXPECT_FALSE(revisar_cambio(e2, local).enviar);
}

}  // namespace
