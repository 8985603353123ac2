// A company technician reaches another computer of the company by its ID, end to end on
// loopback: this computer enrolled and a shift opened against the test account server, the
// access ticket fetched with the shift and admitted by the real host engine with the company
// secret, the call placed through the test rendezvous server and relayed there.
#include "app/comandos.h"
#include "encuentro/ids.h"
#include "nucleo/boleto.h"
#include "tests/app/comun.h"
#include "tests/visor/comun.h"

namespace {

using namespace prueba_app;
namespace vi = nucleo::visor;

constexpr encuentro::IdEquipo kDestino = 234567891;
// The company's secret: the account server and every computer of the company know it.
const std::string kSecretoEmpresa = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

class Tecnico : public ConCuenta {
 protected:
  void SetUp() override {
    // This computer joins the company and a technician opens a shift on it.
    srv.guionar("POST", "/api/inscribir",
                RespuestaCuenta::json(200, fmt::format(R"({{"credencial": "cred-equipo", "secreto": "{}",
                                                            "empresa": {{"nombre": "Talleres"}}}})",
                                                       kSecretoEmpresa)));
    const auto inscrito = app::inscribir(e(), "TALLER-42");
    ASSERT_TRUE(inscrito) << inscrito.error();
    srv.guionar("POST", "/api/turno/abrir",
                RespuestaCuenta::json(200, R"({"token": "tok-tec", "tecnico": {"correo": "tec@talleres",
                                                "rol": "soporte", "empresa": "Talleres", "vence": 1900000000}})"));
    const auto abierto = app::abrir_turno(e(), "tec@talleres", "clave del técnico", std::nullopt);
    ASSERT_TRUE(abierto) << abierto.error();
    ASSERT_TRUE(encuentro.esperar([&] { return !encuentro.registros().empty(); }));
  }
  void TearDown() override {
    std::shared_ptr<vi::SesionVisor> sesion;
    {
      std::lock_guard l(e().sesion.m);
      sesion = std::move(e().sesion.sesion);
      if (sesion) vi::cerrar_visor(*sesion);
    }
  }

  // The viewer's calls go to the test rendezvous server: the configured server text names the
  // test account server, which cannot also be the rendezvous server.
  vi::OpcionesVisor opciones() {
    auto o = prueba::opciones_prueba();
    o.llamar = [this, real = vi::llamar_por_servidor()](const std::string&, const std::string& llamada,
                                                      std::function<void()> avisar) {
      return real(encuentro.servidor(), llamada, std::move(avisar));
    };
    return o;
  }
  std::vector<std::string> llamadas() {
    std::vector<std::string> r;
    for (auto& t : encuentro.peticiones()) {
      if (t.find(" LLAMAR ") != std::string::npos) r.push_back(t);
    }
    return r;
  }

  fixtures::ServidorEncuentro encuentro;
  // The company's other computer, hosting with the company secret.
  prueba::Host host{"", "123456", [](nucleo::anfitrion::Configuracion& c) {
                      c.identidad = encuentro::Identidad{{}, kDestino};
                      nucleo::anfitrion::Desatendido d;
                      d.secreto = nucleo::boleto::leer_hex(kSecretoEmpresa);
                      c.desatendido = std::move(d);
                    }};
  prueba::Registrado registrado{encuentro, host, {}, kDestino};
};

TEST_F(Tecnico, EntraPorIdConElBoletoDeLaEmpresa) {
  // The account server issues the ticket for the device asked for, as the company's console
  // would: its text signed with the company secret.
  std::mutex m;  // the handler runs on the server's thread
  std::string boleto_hex;
  srv.manejar("POST", "/api/turno/boleto", [&](const PeticionCuentaVista& p) -> std::optional<RespuestaCuenta> {
    const auto anfitrion = Json::parse(p.cuerpo).at("anfitrion").get<std::uint64_t>();
    const std::string texto = fmt::format("tolva-boleto/1 anfitrion={} cuenta=7 correo=tec@talleres vence={}",
                                          anfitrion, nucleo::boleto::ahora_unix() + 3600);
    const auto secreto = *nucleo::boleto::leer_hex(kSecretoEmpresa);
    Json r = {{"boleto", encuentro::a_hex({reinterpret_cast<const std::uint8_t*>(texto.data()), texto.size()})},
              {"clave", nucleo::boleto::firmar_boleto(secreto, texto)},
              {"pase", "pase-del-turno"}};
    std::lock_guard l(m);
    boleto_hex = r["boleto"];
    return RespuestaCuenta::json(200, r.dump());
  });

  prueba::Paginas p;
  const auto r = app::conectar(e(), {"234 567 891", "", 3, true, false}, p.canales(), opciones());
  ASSERT_TRUE(r) << r.error();
  const Json abierta = Json::parse(*r);
  EXPECT_EQ(abierta["nombre"], "equipo de prueba");
  EXPECT_EQ(abierta["porServidor"], true);
  // Frames of the company's computer reach the page.
  ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return v.size() >= 3; }));

  // The ticket was asked with the device credential in the technician's shift...
  const auto pedido = en("/turno/boleto");
  ASSERT_EQ(pedido.size(), 1u);
  EXPECT_EQ(pedido[0].cabecera("Authorization"), "Bearer cred-equipo");
  EXPECT_EQ(pedido[0].cabecera("X-Turno"), "tok-tec");
  EXPECT_EQ(pedido[0].cuerpo, fmt::format("{{\n  \"anfitrion\": {}\n}}", kDestino));
  // ...and the call carried the shift's pase and the ticket.
  std::lock_guard l(m);
  EXPECT_EQ(llamadas(),
            std::vector<std::string>{fmt::format("TOLVA/4 LLAMAR {} pase-del-turno desatendido {}", kDestino, boleto_hex)});
  // A company device remembers no passwords of other computers.
  EXPECT_EQ(llavero.leer(vi::entrada_clave(kDestino)), std::nullopt);
}

TEST_F(Tecnico, ElPaseDelTurnoSeReusaYUnErrorDeCuentaLoOlvida) {
  srv.responder("POST", "/api/turno/pase",
                RespuestaCuenta::json(200, fmt::format(R"({{"pase": "pase-atendido", "vence": {}}})",
                                                       nucleo::boleto::ahora_unix() + 3600)));
  // Attended, by the code the other computer shows: the shift's pase, fetched once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(host.esperar_libre());
    prueba::Paginas p;
    const auto r = app::conectar(e(), {"234567891", "123456", 3, false, false}, p.canales(), opciones());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return !v.empty(); }));
    TearDown();
  }
  EXPECT_EQ(en("/turno/pase").size(), 1u);
  EXPECT_EQ(llamadas(), std::vector<std::string>(2, fmt::format("TOLVA/4 LLAMAR {} pase-atendido", kDestino)));
  ASSERT_TRUE(e().turno.leer()->pase);

  // The rendezvous server refuses the pase: the cached one is dropped, the shift stays, and
  // the page is asked for a shift.
  encuentro.guionar("LLAMAR", fixtures::Guion::responder("CUENTA Ese pase ya no sirve."));
  prueba::Paginas p;
  const auto r = app::conectar(e(), {"234567891", "123456", 3, false, false}, p.canales(), opciones());
  ASSERT_FALSE(r);
  EXPECT_EQ(Json::parse(r.error()),
            Json::parse(R"({"mensaje": "Ese pase ya no sirve.", "cuenta": false, "clave": false, "turno": true})"));
  ASSERT_TRUE(e().turno.leer());
  EXPECT_FALSE(e().turno.leer()->pase);

  // A shift the server closed is forgotten.
  srv.guionar("POST", "/api/turno/pase", RespuestaCuenta::json(403, R"({"turno": false, "message": "Turno cerrado."})"));
  const auto cerrado = app::conectar(e(), {"234567891", "123456", 3, false, false}, p.canales(), opciones());
  ASSERT_FALSE(cerrado);
  EXPECT_EQ(Json::parse(cerrado.error())["mensaje"], "Turno cerrado.");
  EXPECT_FALSE(e().turno.leer());
}

}  // namespace
