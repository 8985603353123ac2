// The access-ticket provider against the test account server over real HTTPS on loopback.

#include <fmt/format.h>

#include <atomic>

#include "ayudante/pase.h"
#include "comun.h"
#include "tests/fixtures/cuenta_servidor/servidor.h"

namespace prueba {
namespace {

using namespace std::chrono_literals;
using fixtures::RespuestaCuenta;

// No proxy from the machine's environment: the requests go straight to the test server.
bool sin_proxies() {
  for (const char* n : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                        "http_proxy", "NO_PROXY", "no_proxy"})
    ::unsetenv(n);
  return true;
}

class Pase : public ConRegistro {
 protected:

  std::shared_ptr<ayudante::ProveedorPase> proveedor(std::chrono::milliseconds limite = 15s) {
    ayudante::AjustesPase a;
    a.reloj = [this] { return ahora_.load(); };
    a.limite = limite;
    a.ca_de_pruebas = srv_.ca();
    return std::make_shared<ayudante::ProveedorPase>(srv_.servidor(), "cred-del-equipo", a);
  }
  std::size_t pedidos() const { return srv_.peticiones().size(); }
  static RespuestaCuenta pase(std::string p, std::uint64_t vence) {
    return RespuestaCuenta::json(200, fmt::format(R"({{"pase": "{}", "vence": {}, "otro": [1]}})", p, vence));
  }

  std::atomic<std::uint64_t> ahora_{1'000'000};
  // Before the server's thread starts.
  bool sin_proxies_ = sin_proxies();
  fixtures::ServidorCuenta srv_;
};

TEST_F(Pase, GuardadoHastaUnMinutoAntesDeVencer) {
  auto p = proveedor();
  EXPECT_EQ(p->base(), srv_.base());
  srv_.guionar("POST", "/api/pase", pase("uno", ahora_ + 61));
  srv_.guionar("POST", "/api/pase", pase("dos", ahora_ + 3600));
  EXPECT_EQ(p->pedir_pase(), "uno");
  EXPECT_EQ(p->pedir_pase(), "uno");
  EXPECT_EQ(pedidos(), 1u);
  ++ahora_;  // now 60 s are left
  EXPECT_EQ(p->pedir_pase(), "dos");
  EXPECT_EQ(pedidos(), 2u);

  const auto r = srv_.peticiones().front();
  EXPECT_EQ(r.metodo, "POST");
  EXPECT_EQ(r.destino, "/api/pase");
  EXPECT_EQ(r.cabecera("Accept"), "application/json");
  EXPECT_EQ(r.cabecera("Authorization"), "Bearer cred-del-equipo");
  EXPECT_EQ(r.cabecera("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.cuerpo, "{}");
  EXPECT_TRUE(registro().empty());
}

// A failed request is logged and gives nothing, even while the kept ticket has not expired;
// the kept one stays.
TEST_F(Pase, UnaRespuestaDeErrorSeAnotaYNoDaPase) {
  auto p = proveedor();
  srv_.guionar("POST", "/api/pase", pase("guardado", ahora_ + 100));
  ASSERT_EQ(p->pedir_pase(), "guardado");
  ahora_ += 50;
  for (unsigned estado : {401u, 403u, 404u, 500u}) {
    srv_.guionar("POST", "/api/pase", RespuestaCuenta::json(estado, R"({"pase": "no", "vence": 9999999999})"));
    EXPECT_EQ(p->pedir_pase(), std::nullopt) << estado;
  }
  RespuestaCuenta tarde = pase("tarde", ahora_ + 3600);
  tarde.demora = 3s;
  srv_.guionar("POST", "/api/pase", tarde);
  EXPECT_EQ(proveedor(300ms)->pedir_pase(), std::nullopt);
  const auto lineas = registro();
  ASSERT_EQ(lineas.size(), 5u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(lineas[i], fmt::format("pase: la web no contestó (el servidor contestó {})",
                                     std::vector{401, 403, 404, 500}[i]));
  }
  EXPECT_TRUE(lineas[4].starts_with("pase: la web no contestó (")) << lineas[4];
  ahora_ -= 50;
  EXPECT_EQ(p->pedir_pase(), "guardado");
}

TEST_F(Pase, UnaRespuestaQueNoSeLeeSeDescartaSinAnotar) {
  auto p = proveedor();
  srv_.guionar("POST", "/api/pase", pase("guardado", ahora_ + 100));
  ASSERT_EQ(p->pedir_pase(), "guardado");
  ahora_ += 50;
  for (std::string cuerpo : {R"({"pase": "p", "vence": 2000000.0})", R"({"pase": "p", "vence": 2e6})",
                             R"({"pase": "p", "vence": -5})", R"({"pase": "p", "vence": "2000000"})",
                             R"({"vence": 2000000})", R"({"pase": 7, "vence": 2000000})",
                             R"(["p", 2000000])", "no es json", R"({"pase": "p", "vence": 2000000} y más)", ""}) {
    srv_.guionar("POST", "/api/pase", RespuestaCuenta::json(200, cuerpo));
    EXPECT_EQ(p->pedir_pase(), std::nullopt) << cuerpo;
  }
  EXPECT_TRUE(registro().empty());
  ahora_ -= 50;
  EXPECT_EQ(p->pedir_pase(), "guardado");
  // White space after the object is fine, and a ticket already past is kept all the same.
  ahora_ += 50;
  srv_.guionar("POST", "/api/pase", RespuestaCuenta::json(200, "{\"pase\": \"viejo\", \"vence\": 5}\n \t"));
  EXPECT_EQ(p->pedir_pase(), "viejo");
  srv_.guionar("POST", "/api/pase", pase("nuevo", ahora_ + 3600));
  EXPECT_EQ(p->pedir_pase(), "nuevo");
}

// The machine's credential goes only to the server it belongs to, and only over https.
TEST_F(Pase, LaCredencialNoSigueAOtroHostNiAHttp) {
  auto p = proveedor();
  srv_.responder("POST", "/api/pase", pase("otro host", ahora_ + 3600));
  srv_.guionar("POST", "/api/pase", RespuestaCuenta::redirigir(307, srv_.base_otro_host() + "/pase"));
  EXPECT_EQ(p->pedir_pase(), "otro host");
  auto vistas = srv_.peticiones();
  ASSERT_EQ(vistas.size(), 2u);
  EXPECT_EQ(vistas[1].cabecera("Host"), fmt::format("localhost:{}", srv_.puerto()));
  EXPECT_EQ(vistas[1].cabecera("Authorization"), std::nullopt);

  ahora_ += 3600;
  srv_.guionar("POST", "/api/pase", RespuestaCuenta::redirigir(302, srv_.base_plana() + "/pase"));
  EXPECT_EQ(p->pedir_pase(), std::nullopt);
  for (const auto& v : srv_.peticiones()) EXPECT_TRUE(v.tls) << v.destino;
  EXPECT_EQ(registro(), (std::vector<std::string>{fmt::format(
                            "pase: la web no contestó (redirección fuera de https: {}/pase)", srv_.base_plana())}));
}

// Servers reached over ws:// have no account server: no request, no ticket, no log line.
TEST_F(Pase, SinServidorDeCuentasNoSePide) {
  for (const char* servidor : {"127.0.0.1", "localhost:47801", "ws://tolva.example", "192.168.1.20"}) {
    ayudante::ProveedorPase p(servidor, "cred");
    EXPECT_EQ(p.base(), std::nullopt) << servidor;
    EXPECT_EQ(p.pedir_pase(), std::nullopt) << servidor;
  }
  EXPECT_EQ(ayudante::ProveedorPase("tolva.example/", "c").base(), "https://tolva.example/api");
  EXPECT_EQ(ayudante::ProveedorPase("wss://tolva.example/sub/", "c").base(), "https://tolva.example/sub/api");
  EXPECT_EQ(pedidos(), 0u);
  EXPECT_TRUE(registro().empty());
}

}  // namespace
}  // namespace prueba
