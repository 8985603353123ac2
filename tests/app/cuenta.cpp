// The account-server client against the fake account server over real HTTPS on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cuenta.h"
#include "app/estado.h"
#include "tests/fixtures/cuenta_servidor/servidor.h"

namespace {

using namespace std::chrono_literals;
using app::ErrorCuenta;
using app::Json;
using app::Metodo;
using fixtures::PeticionCuentaVista;
using fixtures::RespuestaCuenta;
using E = ErrorCuenta;

class Cuenta : public ::testing::Test {
 protected:
  app::ClienteCuenta cliente() const { return {15s, srv.ca()}; }
  std::string url(std::string_view ruta) const { return srv.base() + std::string(ruta); }
  // Header lines as the server got them, sorted, for an exact comparison.
  static std::vector<std::string> lineas(const PeticionCuentaVista& p) {
    std::vector<std::string> r;
    for (const auto& [n, v] : p.cabeceras) r.push_back(n + ": " + v);
    std::sort(r.begin(), r.end());
    return r;
  }
  std::vector<PeticionCuentaVista> en(std::string_view ruta) const {
    std::vector<PeticionCuentaVista> r;
    for (auto& p : srv.peticiones()) {
      if (p.ruta() == ruta) r.push_back(p);
    }
    return r;
  }
  fixtures::ServidorCuenta srv;
};

// Sets environment variables for one test and puts the old values back.
class Entorno {
 public:
  void poner(const char* n, const char* v) {
    guardar(n);
    ::setenv(n, v, 1);
  }
  void quitar(const char* n) {
    guardar(n);
    ::unsetenv(n);
  }
  ~Entorno() {
    for (auto& [n, v] : antes_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

 private:
  void guardar(const char* n) {
    if (antes_.contains(n)) return;
    const char* v = std::getenv(n);
    antes_[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> antes_;
};

void sin_proxies(Entorno& e) {
  for (const char* n : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "NO_PROXY", "no_proxy"}) {
    e.quitar(n);
  }
}

// A loopback port nothing listens on.
std::uint16_t puerto_cerrado() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(BaseApi, DeLaDireccionDelServidor) {
  struct Caso {
    const char* servidor;
    std::optional<std::string> base;
  };
  const Caso casos[] = {
      {"cuentas.ejemplo", "https://cuentas.ejemplo/api"},
      {"  cuentas.ejemplo\t", "https://cuentas.ejemplo/api"},
      {"wss://cuentas.ejemplo/", "https://cuentas.ejemplo/api"},
      {"cuentas.ejemplo///", "https://cuentas.ejemplo/api"},
      {"wss://cuentas.ejemplo/tolva/", "https://cuentas.ejemplo/tolva/api"},
      {"wss://cuentas.ejemplo/tolva//", "https://cuentas.ejemplo/tolva/api"},
      {"wss://cuentas.ejemplo:8443", "https://cuentas.ejemplo:8443/api"},
      // Reached with ws://: no accounts.
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"cuentas.ejemplo:47801", std::nullopt},
      {"ws://cuentas.ejemplo/", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(app::base_api(c.servidor), c.base) << "«" << c.servidor << "»";
}

TEST(BaseApi, DelServidorConfigurado) {
  const app::Ajustes a = app::ajustes_nuevos();
  app::Estado e("/nada/ajustes.json", a, "000000", false, false);
  for (const auto& [servidor, base] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"  cuentas.ejemplo  ", "https://cuentas.ejemplo/api"}, {" \t ", std::nullopt}, {"", std::nullopt}}) {
    e.servidor.poner(servidor);
    EXPECT_EQ(app::base_api_configurada(e), base) << "«" << servidor << "»";
  }
  e.servidor.poner("  x.ejemplo ");
  EXPECT_EQ(app::servidor_configurado(e), "x.ejemplo");
  // Trimming is for the requests only: the stored text stays as typed.
  EXPECT_EQ(e.servidor.leer(), "  x.ejemplo ");
}

TEST_F(Cuenta, CadaRespuestaSegunSuEstadoYSuCuerpo) {
  struct Caso {
    unsigned estado;
    std::string cuerpo;
    std::expected<Json, ErrorCuenta> esperado;
    RespuestaCuenta::Corte corte = RespuestaCuenta::Corte::Ninguno;
  };
  auto error = [](int tipo, std::string m = {}) { return std::unexpected(E{tipo, std::move(m)}); };
  const std::string relleno(app::CUERPO_MAXIMO - std::string(R"({"message":"grande"})").size(), ' ');
  const std::vector<Caso> casos = {
      {200, R"({"a": [1, "ñ"]})", Json::parse(R"({"a": [1, "ñ"]})")},
      {204, "", Json()},
      {200, "no es json", Json()},
      {200, R"({"a": 1} x)", Json()},
      {200, "{\"a\": 1}  \n\t", Json{{"a", 1}}},
      {201, "\"texto\"", Json("texto")},
      {401, R"({"message": "x", "turno": false})", error(E::NoAutorizado)},
      {401, "<html>", error(E::NoAutorizado)},
      {403, R"({"turno": false})", error(E::TurnoCerrado, "Tu turno se cerró.")},
      // "turno" is looked at before "activar_factor".
      {403, R"({"turno": false, "activar_factor": true, "message": "x"})", error(E::TurnoCerrado, "x")},
      {403, R"({"turno": null})", error(E::SinRespuesta)},
      {403, R"({"turno": "false", "message": "m"})", error(E::Otro, "m")},
      {403, R"({"activar_factor": true})",
       error(E::ActivarFactor, "Activa el segundo factor en «Mi cuenta» y vuelve a entrar.")},
      {403, R"({"activar_factor": true, "message": "act"})", error(E::ActivarFactor, "act")},
      {409, R"({"terminos": false, "factor": true, "message": "no se guarda"})", error(E::Terminos)},
      {409, R"({"factor": true, "message": 5})",
       error(E::Factor, "Escribe el código de tu app de autenticación.")},
      {409, R"({"factor": true, "message": "f"})", error(E::Factor, "f")},
      {409, R"({"factor": "true"})", error(E::SinRespuesta)},
      {409, R"({"terminos": true, "message": "otro"})", error(E::Otro, "otro")},
      {500, R"({"message": ""})", error(E::Otro, "")},
      {500, "<html><body>Error</body></html>", error(E::SinRespuesta)},
      {404, R"([{"message": "en una lista"}])", error(E::SinRespuesta)},
      {302, R"({"message": "sin destino"})", error(E::Otro, "sin destino")},
      // The body cap: exactly 10 MiB is read, one byte more is not.
      {500, R"({"message":"grande"})" + relleno, error(E::Otro, "grande")},
      {500, R"({"message":"grande"})" + relleno + " ", error(E::SinRespuesta)},
      {200, R"({"a":1})" + std::string(app::CUERPO_MAXIMO, ' '), Json()},
      // Cut short: no reply, whatever the status.
      {401, R"({"message": "cortado"})", error(E::SinRespuesta), RespuestaCuenta::Corte::MitadDelCuerpo},
      {200, "{}", error(E::SinRespuesta), RespuestaCuenta::Corte::SinRespuesta},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    const std::string ruta = fmt::format("/api/caso/{}", i);
    RespuestaCuenta r = RespuestaCuenta::json(c.estado, c.cuerpo);
    r.corte = c.corte;
    srv.guionar("POST", ruta, r);
    EXPECT_EQ(cliente().enviar_json(url(ruta.substr(4)), std::nullopt, Json::object()), c.esperado)
        << "caso " << i << ": " << c.estado << " " << c.cuerpo.substr(0, 80);
  }
}

TEST(TextosDeCuenta, UnoPorTipo) {
  const std::pair<ErrorCuenta, std::string> casos[] = {
      {{E::SinRespuesta, "ignorado"}, "No se pudo llegar a tu cuenta de Brena Tolva. Revisa tu conexión a internet."},
      {{E::NoAutorizado, "ignorado"}, "Tu sesión de Brena Tolva venció: vuelve a entrar con tu correo y tu clave."},
      {{E::TurnoCerrado, "t"}, "t"},
      {{E::Terminos, "ignorado"}, "Para crear tu cuenta, acepta los términos de uso y la política de privacidad."},
      {{E::Factor, "f"}, "f"},
      {{E::ActivarFactor, "a"}, "a"},
      {{E::Otro, ""}, ""},
  };
  for (const auto& [e, t] : casos) EXPECT_EQ(app::describir_error_cuenta(e), t) << e.tipo;
}

TEST_F(Cuenta, CuerposYCabecerasTalComoSalen) {
  for (const char* r : {"/api/acceso/entrar", "/api/turno/pase", "/api/desatendidos", "/api/desatendidos/123456789",
                        "/api/desatendido", "/api/acceso"}) {
    for (const char* m : {"GET", "POST", "PATCH", "DELETE"}) srv.responder(m, r, RespuestaCuenta::json(200, "{}"));
  }
  const auto host = fmt::format("Host: 127.0.0.1:{}", srv.puerto());
  const auto c = cliente();

  // A body with every kind of value, keys given out of order.
  Json cuerpo = Json::object();
  cuerpo["correo"] = "ana@ejemplo.com";
  cuerpo["clave"] = " con espacios ";
  cuerpo["factor"] = nullptr;
  cuerpo["terminos"] = true;
  cuerpo["equipo"] = Json{{"sistema", "windows"}, {"nombre", "Equipo de Ñandú \"1\""}};
  cuerpo["anfitrion"] = 123456789u;
  ASSERT_TRUE(c.enviar_json(url("/acceso/entrar"), "cred-1", cuerpo));
  const std::string esperado =
      "{\n"
      "  \"anfitrion\": 123456789,\n"
      "  \"clave\": \" con espacios \",\n"
      "  \"correo\": \"ana@ejemplo.com\",\n"
      "  \"equipo\": {\n"
      "    \"nombre\": \"Equipo de Ñandú \\\"1\\\"\",\n"
      "    \"sistema\": \"windows\"\n"
      "  },\n"
      "  \"factor\": null,\n"
      "  \"terminos\": true\n"
      "}";
  auto p = en("/api/acceso/entrar");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "POST");
  EXPECT_EQ(p[0].cuerpo, esperado);
  EXPECT_EQ(lineas(p[0]), (std::vector<std::string>{"Accept: application/json", "Authorization: Bearer cred-1",
                                                    fmt::format("Content-Length: {}", esperado.size()),
                                                    "Content-Type: application/json; charset=utf-8", host}));

  // No credential, empty body.
  ASSERT_TRUE(c.enviar_json(url("/acceso"), std::nullopt, Json::object()));
  p = en("/api/acceso");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].cuerpo, "{}");
  EXPECT_EQ(lineas(p[0]), (std::vector<std::string>{"Accept: application/json", "Content-Length: 2",
                                                    "Content-Type: application/json; charset=utf-8", host}));

  // A shift request.
  ASSERT_TRUE(c.enviar_json_turno(url("/turno/pase"), "cred-equipo", "tok-9", Json::object()));
  p = en("/api/turno/pase");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(lineas(p[0]), (std::vector<std::string>{"Accept: application/json", "Authorization: Bearer cred-equipo",
                                                    "Content-Length: 2",
                                                    "Content-Type: application/json; charset=utf-8", host,
                                                    "X-Turno: tok-9"}));

  // GET and DELETE carry no body; DELETE /desatendido no Accept either.
  ASSERT_TRUE(app::leer_respuesta(c.pedir({Metodo::Get, url("/desatendidos"), "cred-1", std::nullopt, std::nullopt, true})));
  ASSERT_TRUE(app::leer_respuesta(
      c.pedir({Metodo::Delete, url("/desatendido"), "cred-1", std::nullopt, std::nullopt, false})));
  ASSERT_TRUE(app::leer_respuesta(c.pedir(
      {Metodo::Patch, url("/desatendidos/123456789"), "cred-1", std::nullopt, Json{{"nombre", "Nuevo"}}, true})));
  p = en("/api/desatendidos");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "GET");
  EXPECT_EQ(p[0].cuerpo, "");
  EXPECT_EQ(lineas(p[0]), (std::vector<std::string>{"Accept: application/json", "Authorization: Bearer cred-1", host}));
  p = en("/api/desatendido");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "DELETE");
  EXPECT_EQ(lineas(p[0]), (std::vector<std::string>{"Authorization: Bearer cred-1", host}));
  p = en("/api/desatendidos/123456789");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "PATCH");
  EXPECT_EQ(p[0].cuerpo, "{\n  \"nombre\": \"Nuevo\"\n}");
  EXPECT_EQ(p[0].cabecera("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Cuenta, UnaCabeceraQuePodriaPartirLaLineaNoSale) {
  srv.responder("POST", "/api/x", RespuestaCuenta::json(200, "{}"));
  for (const char* mala : {"a\r\nX-Otra: 1", "a\nb", "a\x7f"}) {
    EXPECT_EQ(cliente().enviar_json(url("/x"), std::string(mala), Json::object()),
              std::unexpected(E{E::SinRespuesta, {}}));
    EXPECT_EQ(cliente().enviar_json_turno(url("/x"), "bien", mala, Json::object()),
              std::unexpected(E{E::SinRespuesta, {}}));
  }
  EXPECT_TRUE(srv.peticiones().empty());
}

TEST_F(Cuenta, LaVerificacionDelCertificadoSigueEncendida) {
  srv.responder("POST", "/api/x", RespuestaCuenta::json(200, "{}"));
  // Without the test CA the server's certificate is checked against the system's roots.
  const app::ClienteCuenta sistema{15s, {}};
  EXPECT_EQ(sistema.enviar_json(url("/x"), "cred", Json::object()), std::unexpected(E{E::SinRespuesta, {}}));
  EXPECT_TRUE(srv.peticiones().empty());
  EXPECT_TRUE(cliente().enviar_json(url("/x"), "cred", Json::object()));
}

TEST_F(Cuenta, RedireccionesSinLlevarLasCredencialesAOtroLado) {
  const auto c = cliente();
  srv.responder("POST", "/api/final", RespuestaCuenta::json(200, R"({"llegue": true})"));
  srv.responder("GET", "/api/final", RespuestaCuenta::json(200, R"({"llegue": "con get"})"));

  // Same origin: the credentials follow; 308 keeps the method and the body.
  srv.guionar("POST", "/api/a", RespuestaCuenta::redirigir(308, "/api/final"));
  EXPECT_EQ(c.enviar_json_turno(url("/a"), "cred", "tok", Json{{"k", 1}}), Json::parse(R"({"llegue": true})"));
  auto f = en("/api/final");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].cabecera("Authorization"), "Bearer cred");
  EXPECT_EQ(f[0].cabecera("X-Turno"), "tok");
  EXPECT_EQ(f[0].cuerpo, "{\n  \"k\": 1\n}");

  // Another host name (the same server as "localhost"): followed without the credentials.
  srv.guionar("POST", "/api/b", RespuestaCuenta::redirigir(307, srv.base_otro_host() + "/final"));
  EXPECT_EQ(c.enviar_json_turno(url("/b"), "cred", "tok", Json{{"k", 2}}), Json::parse(R"({"llegue": true})"));
  f = en("/api/final");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].cabecera("Host"), fmt::format("localhost:{}", srv.puerto()));
  EXPECT_EQ(f[1].cabecera("Authorization"), std::nullopt);
  EXPECT_EQ(f[1].cabecera("X-Turno"), std::nullopt);
  EXPECT_EQ(f[1].cuerpo, "{\n  \"k\": 2\n}");

  // Once dropped they stay dropped, even back at the first host.
  srv.guionar("POST", "/api/c", RespuestaCuenta::redirigir(307, srv.base_otro_host() + "/d"));
  srv.guionar("POST", "/api/d", RespuestaCuenta::redirigir(307, srv.base() + "/final"));
  EXPECT_TRUE(c.enviar_json(url("/c"), "cred", Json::object()));
  f = en("/api/final");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2].cabecera("Host"), fmt::format("127.0.0.1:{}", srv.puerto()));
  EXPECT_EQ(f[2].cabecera("Authorization"), std::nullopt);

  // 303 goes on as GET without a body.
  srv.guionar("POST", "/api/e", RespuestaCuenta::redirigir(303, "/api/final"));
  EXPECT_EQ(c.enviar_json(url("/e"), "cred", Json{{"k", 3}}), Json::parse(R"({"llegue": "con get"})"));
  const auto g = srv.peticiones().back();
  EXPECT_EQ(g.metodo, "GET");
  EXPECT_EQ(g.cuerpo, "");
  EXPECT_EQ(g.cabecera("Content-Type"), std::nullopt);

  // Never over http: the redirect is not followed and there is no reply.
  srv.guionar("POST", "/api/h", RespuestaCuenta::redirigir(307, srv.base_plana() + "/final"));
  srv.guionar("POST", "/api/h2", RespuestaCuenta::redirigir(302, srv.base_plana() + "/final"));
  EXPECT_EQ(c.enviar_json_turno(url("/h"), "cred", "tok", Json::object()), std::unexpected(E{E::SinRespuesta, {}}));
  EXPECT_EQ(c.enviar_json(url("/h2"), "cred", Json::object()), std::unexpected(E{E::SinRespuesta, {}}));
  for (const auto& p : srv.peticiones()) EXPECT_TRUE(p.tls) << p.metodo << " " << p.destino;
}

TEST_F(Cuenta, HastaDiezRedireccionesSeguidas) {
  // /api/r/N redirects to /api/r/N-1; /api/r/0 answers.
  srv.manejar("POST", "/api/r/0", [](const PeticionCuentaVista&) { return RespuestaCuenta::json(200, "{}"); });
  for (int n = 1; n <= 11; ++n) {
    srv.responder("POST", fmt::format("/api/r/{}", n), RespuestaCuenta::redirigir(307, fmt::format("/api/r/{}", n - 1)));
  }
  EXPECT_EQ(cliente().enviar_json(url("/r/10"), std::nullopt, Json::object()), Json::object());
  EXPECT_EQ(cliente().enviar_json(url("/r/11"), std::nullopt, Json::object()), std::unexpected(E{E::SinRespuesta, {}}));
}

TEST_F(Cuenta, UnServidorQueNoContestaATiempo) {
  RespuestaCuenta tarde = RespuestaCuenta::json(200, "{}");
  tarde.demora = 10s;
  srv.guionar("POST", "/api/lento", tarde);
  const app::ClienteCuenta apurado{300ms, srv.ca()};
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(apurado.enviar_json(url("/lento"), std::nullopt, Json::object()), std::unexpected(E{E::SinRespuesta, {}}));
  // Given up at its limit, not at the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
  // The product's limit is 15 s for the whole request.
  EXPECT_EQ(app::ClienteCuenta{}.limite, 15s);
}

TEST(Proxy, ElPrimeroValidoEnSuOrden) {
  using V = std::map<std::string, std::string>;
  struct Caso {
    V variables;
    app::Proxy esperado;
  };
  const Caso casos[] = {
      {{{"ALL_PROXY", "a:1"}, {"all_proxy", "b:2"}, {"HTTPS_PROXY", "c:3"}, {"http_proxy", "f:6"}}, {"a:1", ""}},
      {{{"ALL_PROXY", ""}, {"all_proxy", "b:2"}, {"HTTPS_PROXY", "c:3"}}, {"b:2", ""}},
      {{{"all_proxy", "no vale"}, {"HTTPS_PROXY", "c:3"}, {"https_proxy", "d:4"}}, {"c:3", ""}},
      {{{"https_proxy", "d:4"}, {"HTTP_PROXY", "e:5"}}, {"d:4", ""}},
      {{{"HTTP_PROXY", "ftp://e:5"}, {"http_proxy", "socks5h://u:p@f:1080"}}, {"socks5h://u:p@f:1080", ""}},
      {{{"http_proxy", "http://f:6/"}, {"NO_PROXY", "127.0.0.1,.ejemplo"}, {"no_proxy", "x"}},
       {"http://f:6/", "127.0.0.1,.ejemplo"}},
      {{{"no_proxy", "x"}}, {"", "x"}},
      {{}, {"", ""}},
  };
  for (const auto& c : casos) {
    const auto p = app::proxy_del_entorno([&](const char* n) -> const char* {
      auto it = c.variables.find(n);
      return it == c.variables.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(p, c.esperado) << c.variables.size() << " variables, " << c.esperado.direccion;
  }
}

TEST(Proxy, DireccionesValidas) {
  for (const char* si : {"proxy", "proxy:3128", "http://proxy:3128", "HTTP://proxy:3128/", "https://p.ejemplo",
                         "http://usuario:clave@proxy:1", "socks4://1.2.3.4:1080", "socks4a://p", "socks5://p:1",
                         "[::1]:8080", "http://[fe80::1]"}) {
    EXPECT_TRUE(app::es_direccion_proxy(si)) << si;
  }
  for (const char* no : {"", "http://", "proxy:", "proxy:99999", "proxy:8o", "pro xy", "ftp://p:1", "http://p:1/ruta",
                         ":8080", "@proxy", "[::1", "[]:1", "http:///"}) {
    EXPECT_FALSE(app::es_direccion_proxy(no)) << no;
  }
}

TEST_F(Cuenta, PorElProxyDelEntorno) {
  srv.responder("POST", "/api/x", RespuestaCuenta::json(200, R"({"ok": true})"));
  const Json ok = Json::parse(R"({"ok": true})");
  Entorno e;
  sin_proxies(e);

  // The fixture's plain port is an HTTP proxy that leads to its https port.
  e.poner("https_proxy", srv.proxy().c_str());
  EXPECT_EQ(cliente().enviar_json(url("/x"), "cred", Json::object()), ok);
  auto p = srv.peticiones();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].metodo, "CONNECT");
  EXPECT_EQ(p[0].destino, fmt::format("127.0.0.1:{}", srv.puerto()));
  EXPECT_TRUE(p[1].por_proxy);
  EXPECT_EQ(p[1].cabecera("Authorization"), "Bearer cred");

  // ALL_PROXY comes first: a dead proxy there means no reply.
  const auto muerto = fmt::format("http://127.0.0.1:{}", puerto_cerrado());
  e.poner("ALL_PROXY", muerto.c_str());
  EXPECT_EQ(cliente().enviar_json(url("/x"), "cred", Json::object()), std::unexpected(E{E::SinRespuesta, {}}));
  // ... unless it is not a proxy address at all.
  e.poner("ALL_PROXY", "no es un proxy");
  EXPECT_EQ(cliente().enviar_json(url("/x"), "cred", Json::object()), ok);
  EXPECT_TRUE(srv.peticiones().back().por_proxy);

  // The exceptions go straight to the server.
  e.poner("ALL_PROXY", muerto.c_str());
  e.poner("NO_PROXY", "127.0.0.1");
  EXPECT_EQ(cliente().enviar_json(url("/x"), "cred", Json::object()), ok);
  EXPECT_FALSE(srv.peticiones().back().por_proxy);
}

TEST(EnteroSinSigno, SoloEnterosEscritosSinSignoPuntoNiExponente) {
  for (const char* si : {"0", "1700000000", "18446744073709551615"}) {
    EXPECT_TRUE(app::entero_sin_signo(Json::parse(si))) << si;
  }
  EXPECT_EQ(app::entero_sin_signo(Json::parse("18446744073709551615")), 18446744073709551615u);
  for (const char* no : {"-1", "-0", "1.0", "1e3", "17e8", "18446744073709551616", "\"5\"", "null", "true"}) {
    EXPECT_FALSE(app::entero_sin_signo(Json::parse(no))) << no;
  }
}

}  // namespace
