// The in-process host on the real host engine: port 47800 in this test's own network, a
// private X display, the scripted viewer by code on the local network and by device ID
// through the test rendezvous server, with the owner's password too; starts, stops and
// restarts as the commands make them, and the status snapshot they answer with.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comun.h"
#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/runtime.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/fixtures/secretos.h"
#include "tests/fixtures/visor_guion.h"
#include "tests/fixtures/xvfb.h"

namespace prueba {
namespace {

namespace cl = encuentro::cliente;
namespace pr = nucleo::protocolo;

class EnProceso : public Aislado {
 protected:
  void SetUp() override {
    Aislado::SetUp();
    if (IsSkipped()) return;
    // No session at the console: the service never answers, the app hosts itself.
    logind_->consola(std::nullopt);
    xvfb_ = std::make_unique<fixtures::Xvfb>(320, 240);
  }
  app::OpcionesAnfitrion opciones() {
    app::OpcionesAnfitrion o;
    o.pantalla = xvfb_->pantalla();
    return o;
  }
  std::unique_ptr<app::Estado> estado_local(const std::string& servidor = "") {
    return estado(servidor, carpeta_ / "sin-servicio", opciones());
  }
  static nlohmann::json json(const app::ResultadoComando& r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  std::unique_ptr<fixtures::Xvfb> xvfb_;
};

nucleo::Resultado<pr::Bienvenida> entrar_local(std::string_view codigo) {
  return fixtures::VisorGuion::entrar_cuando_libre(app::PUERTO_LOCAL, codigo).second;
}

TEST_F(EnProceso, PorCodigoReinicioInmediatoYPuertoAjeno) {
  auto e = estado_local();
  // Two at once start one host: the second finds it running (a second bind would fail).
  std::optional<app::ResultadoComando> a, b;
  std::thread t1([&] { a = app::compartir(pagina_, *e, true); });
  std::thread t2([&] { b = app::compartir(pagina_, *e, true); });
  t1.join();
  t2.join();
  EXPECT_TRUE(json(*a)["compartiendo"].get<bool>());
  EXPECT_TRUE(json(*b)["compartiendo"].get<bool>());
  EXPECT_FALSE(json(*a)["porServicio"].get<bool>());

  auto v = fixtures::VisorGuion::conectar(app::PUERTO_LOCAL);
  ASSERT_TRUE(v.entrar("246810").has_value());
  ASSERT_TRUE(pagina_.esperar([&] { return !pagina_.de("anfitrion").empty(); }));
  EXPECT_TRUE(pagina_.de("anfitrion")[0].starts_with(R"({"tipo":"conectado","visor":"visor de prueba","direccion":"127.0.0.1:)"));

  // A new code from the page admits the next viewer; the host stops the session it has
  // (so its end of the connection waits out TIME_WAIT) and binds 47800 again at once.
  const auto codigo = app::renovar_codigo(*e);
  ASSERT_TRUE(codigo);
  EXPECT_NE(*codigo, "\"246810\"");
  ASSERT_TRUE(json(app::guardar_servidor(pagina_, *e, "  "))["compartiendo"].get<bool>());
  ASSERT_TRUE(pagina_.esperar([&] {
    for (const auto& x : pagina_.de("anfitrion"))
      if (x.find("Dejaste de compartir la pantalla.") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(entrar_local(nlohmann::json::parse(*codigo).get<std::string>()).has_value());

  EXPECT_FALSE(json(app::compartir(pagina_, *e, false))["compartiendo"].get<bool>());
  EXPECT_FALSE(e->anfitrion.bloquear()->has_value());
  EXPECT_TRUE(json(app::compartir(pagina_, *e, false)).is_object()) << "apagar dos veces no falla";

  // Another program on the port: the port text, and nothing runs.
  plataforma::Descriptor otro(::socket(AF_INET, SOCK_STREAM, 0));
  // Past this test's own connections still waiting out TIME_WAIT on the port.
  const int uno = 1;
  ::setsockopt(otro.get(), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(app::PUERTO_LOCAL);
  ASSERT_EQ(::bind(otro.get(), reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  ASSERT_EQ(::listen(otro.get(), 1), 0);
  EXPECT_EQ(app::compartir(pagina_, *e, true),
            std::unexpected(std::string("Otro programa está usando el puerto 47800. Ciérralo y vuelve a intentar.")));
  EXPECT_FALSE(e->anfitrion.bloquear()->has_value());
}

// A call through the rendezvous server: its loopback stream, on which the scripted viewer
// runs the handshake; again for a few seconds while the host still ends the last session.
nucleo::Resultado<pr::Bienvenida> entrar_por_id(const std::string& servidor, encuentro::IdEquipo id,
                                               bool desatendido, std::string_view clave) {
  const auto hasta = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto flujo = cl::esperar_tarea_red(cl::llamar_equipo(
        servidor, fmt::format("LLAMAR {} -{}", id, desatendido ? " desatendido" : ""), [] {}));
    if (!flujo) return std::unexpected(nucleo::ErrorNucleo::red(flujo.error().texto));
    fixtures::VisorGuion v(std::move(*flujo));
    auto r = v.entrar(clave);
    if (r || r.error().texto != nucleo::anfitrion::texto::OCUPADO || std::chrono::steady_clock::now() > hasta)
      return r;
    std::this_thread::sleep_for(50ms);
  }
}

std::size_t en_linea(EntornoGrabado& p) {
  const auto a = p.de("anfitrion");
  return static_cast<std::size_t>(
      std::count(a.begin(), a.end(), R"({"tipo":"servidor","estado":"enLinea","detalle":""})"));
}

TEST_F(EnProceso, PorIdConCodigoYConLaClaveDelDueno) {
  fixtures::SecretServicePrueba::del_proceso();
  fixtures::ServidorEncuentro rendezvous;
  auto e = estado_local(" " + rendezvous.servidor() + " ");
  auto& llavero = e->llavero;
  ASSERT_TRUE(llavero.guardar("desatendido", "clave del dueño"));
  e->desatendido.poner(true);
  ASSERT_TRUE(app::compartir(pagina_, *e, true));
  ASSERT_TRUE(pagina_.esperar([&] { return en_linea(pagina_) == 1; }));
  EXPECT_EQ(pagina_.de("anfitrion")[0], R"({"tipo":"servidor","estado":"conectando","detalle":""})");
  const auto id = e->identidad.id;
  EXPECT_TRUE(entrar_por_id(rendezvous.servidor(), id, false, "246810").has_value());
  auto con_clave = entrar_por_id(rendezvous.servidor(), id, true, "clave del dueño");
  EXPECT_TRUE(con_clave.has_value()) << (con_clave ? "" : con_clave.error().mostrar());

  // A password in the store shorter than the rule was not set by this app: no unattended
  // access with it.
  ASSERT_TRUE(llavero.guardar("desatendido", "corta"));
  ASSERT_TRUE(app::volver_a_compartir(pagina_, *e));
  ASSERT_TRUE(pagina_.esperar([&] { return en_linea(pagina_) == 2; }));
  auto corta = entrar_por_id(rendezvous.servidor(), id, true, "corta");
  ASSERT_FALSE(corta.has_value());
  EXPECT_EQ(corta.error().texto, nucleo::anfitrion::texto::SIN_DESATENDIDO);
  llavero.borrar("desatendido");
}

// With no service the snapshot follows the host slot; every member in its place.
TEST_F(EnProceso, ElEstadoDelEquipoByteAByte) {
  auto e = estado_local("127.0.0.1:9");
  const std::string id = encuentro::mostrar_id(e->identidad.id);
  const std::string nombre = nucleo::anfitrion::nombre_del_equipo();
  auto esperado = [&](bool compartiendo) {
    return fmt::format(
        R"({{"nombre":{},"id":"{}","direcciones":[],"puerto":47800,"codigo":"246810","servidor":"127.0.0.1:9",)"
        R"("compartiendo":{},"porServicio":false,"siempre":false,"sistema":"windows","cuenta":null,)"
        R"("conCuentas":false,"desatendido":false,"empresa":null,"tecnico":null,"alIniciar":false,)"
        R"("administrador":true,"compartirAlAbrir":false}})",
        nlohmann::json(nombre).dump(), id, compartiendo);
  };
  EXPECT_EQ(app::escribir_estado_equipo(app::armar_estado_equipo(*e)), esperado(false));
  ASSERT_TRUE(app::compartir(pagina_, *e, true));
  EXPECT_EQ(app::escribir_estado_equipo(app::armar_estado_equipo(*e)), esperado(true));
  // While a start or stop holds the slot the snapshot does not wait: it tells what it last saw.
  {
    auto c = e->anfitrion.bloquear();
    std::optional<app::EstadoEquipo> visto;
    std::thread t([&] { visto = app::armar_estado_equipo(*e); });
    t.join();
    EXPECT_TRUE(visto->compartiendo);
  }
  e->empresa.poner(app::Empresa{"Empresa", std::nullopt});
  e->cuenta.poner(app::Cuenta{"a@b.c"});
  auto r = app::armar_estado_equipo(*e);
  EXPECT_FALSE(r.cuenta) << "un equipo de empresa no muestra la cuenta";
}

}  // namespace
}  // namespace prueba
