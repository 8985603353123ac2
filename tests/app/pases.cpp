// The two ticket caches against the test account server: when a cached ticket is used, what a
// reply leaves in the cache, and the two different 401 effects.
#include "app/pases.h"

#include "tests/app/comun.h"

namespace {

using namespace prueba_app;

class Pases : public ConCuenta {
 protected:
  // Which cache, through which fetch.
  struct Cual {
    const char* nombre;
    bool empresa;
  };
  static constexpr Cual kCuales[] = {{"de la cuenta", false}, {"de la empresa", true}};

  std::optional<std::string> pedir(bool empresa) {
    return empresa ? app::obtener_pase_desatendido(e(), true) : app::obtener_pase(e());
  }
  app::Celda<std::optional<app::PaseGuardado>>& cache(bool empresa) {
    return empresa ? e().pase_empresa : e().pase_cuenta;
  }
  void SetUp() override {
    con_cuenta("ana@x", "cred-cuenta");
    con_empresa("cred-equipo");
    app::guardar_ajustes(e());
    hospedaje.llamadas.clear();
    srv.responder("POST", "/api/pase",
                  RespuestaCuenta::json(200, R"({"pase": "pase-nuevo", "vence": 1700009999, "cuenta": {"correo": "ana@x"}})"));
  }
};

TEST_F(Pases, ElMargenDeSeiscientosSegundos) {
  struct Caso {
    std::uint64_t ahora;
    std::uint64_t vence;
    bool se_usa;
  };
  const Caso casos[] = {
      {1700000000, 1700000601, true},
      {1700000000, 1700000600, false},
      {1700000000, 1699999000, false},
      // A clock before 1970 reads as 0.
      {0, 601, true},
      {0, 600, false},
      {1700000000, std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& cual : kCuales) {
    for (const auto& c : casos) {
      SCOPED_TRACE(fmt::format("{}: ahora {} vence {}", cual.nombre, c.ahora, c.vence));
      reloj = c.ahora;
      cache(cual.empresa).poner(app::PaseGuardado{"pase-guardado", c.vence});
      const auto antes = en("/pase").size();
      EXPECT_EQ(pedir(cual.empresa), c.se_usa ? "pase-guardado" : "pase-nuevo");
      EXPECT_EQ(en("/pase").size(), antes + (c.se_usa ? 0 : 1));
      if (!c.se_usa) {
        EXPECT_EQ(cache(cual.empresa).leer()->vence, 1700009999u);
      }
    }
  }
  // Each fetch with its own credential, body {}.
  for (const auto& p : en("/pase")) EXPECT_EQ(p.cuerpo, "{}");
  EXPECT_EQ(en("/pase").front().cabecera("Authorization"), "Bearer cred-cuenta");
  EXPECT_EQ(en("/pase").back().cabecera("Authorization"), "Bearer cred-equipo");
}

TEST_F(Pases, LoQueCadaRespuestaDejaEnElCache) {
  struct Caso {
    const char* nombre;
    bool empresa;
    std::string cuerpo;
    bool guarda;
  };
  const Caso casos[] = {
      {"cuenta: completa", false, R"({"pase": "p1", "vence": 5000000000, "cuenta": {"correo": "ana@x"}})", true},
      {"cuenta: sin cuenta", false, R"({"pase": "p1", "vence": 5000000000})", false},
      {"cuenta: vence negativo", false, R"({"pase": "p1", "vence": -1, "cuenta": {"correo": "ana@x"}})", false},
      {"cuenta: vence con exponente", false, R"({"pase": "p1", "vence": 5e9, "cuenta": {"correo": "ana@x"}})", false},
      // It goes into the rendezvous lines as one word.
      {"cuenta: pase con espacio", false, R"({"pase": "p 1", "vence": 5000000000, "cuenta": {"correo": "ana@x"}})", false},
      {"empresa: sin empresa", true, R"({"pase": "p1", "vence": 5000000000})", true},
      {"empresa: sin vence", true, R"({"pase": "p1"})", false},
      {"empresa: pase con salto de línea", true, R"({"pase": "p1\nLLAMAR", "vence": 5000000000})", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    cache(c.empresa).poner(app::PaseGuardado{"viejo", 10});
    srv.guionar("POST", "/api/pase", RespuestaCuenta::json(200, c.cuerpo));
    EXPECT_EQ(pedir(c.empresa), c.guarda ? std::optional<std::string>("p1") : std::nullopt);
    EXPECT_EQ(cache(c.empresa).leer()->pase, c.guarda ? "p1" : "viejo");
    // The account and the company as they were; nothing saved.
    EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"ana@x"});
    EXPECT_EQ(e().empresa.leer(), (app::Empresa{"Talleres", std::nullopt}));
    EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 0);
  }
  // A failed fetch leaves the cache as it was.
  cache(false).poner(app::PaseGuardado{"viejo", 10});
  srv.guionar("POST", "/api/pase", RespuestaCuenta::json(500, R"({"message": "no"})"));
  EXPECT_EQ(pedir(false), std::nullopt);
  EXPECT_EQ(cache(false).leer()->pase, "viejo");
}

TEST_F(Pases, LaCuentaYLaEmpresaQueTraeLaRespuesta) {
  // The account ticket's account replaces the record, and only a change is saved.
  srv.guionar("POST", "/api/pase", RespuestaCuenta::json(200, R"({"pase": "p", "vence": 5000000000, "cuenta": {"correo": "ANA@x"}})"));
  ASSERT_TRUE(pedir(false));
  EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"ANA@x"});
  EXPECT_EQ(archivo()->cuenta, app::Cuenta{"ANA@x"});
  EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 1);
  // A company equal to the stored one saves nothing; another one is kept and saved.
  for (const auto& [empresa, guarda] : {std::pair{R"({"nombre": "Talleres"})", false},
                                        std::pair{R"({"nombre": "Talleres", "grupo": "Norte"})", true}}) {
    hospedaje.llamadas.clear();
    cache(true).poner(std::nullopt);
    srv.guionar("POST", "/api/pase",
                RespuestaCuenta::json(200, fmt::format(R"({{"pase": "p", "vence": 5000000000, "empresa": {}}})", empresa)));
    ASSERT_TRUE(pedir(true));
    EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), guarda ? 1 : 0) << empresa;
  }
  EXPECT_EQ(e().empresa.leer(), (app::Empresa{"Talleres", "Norte"}));
  EXPECT_EQ(archivo()->empresa, (app::Empresa{"Talleres", "Norte"}));
}

TEST_F(Pases, UnCuatrocientosUnoDeLaCuentaOlvidaSoloLaCuenta) {
  ASSERT_TRUE(llavero.guardar(std::string(app::ENTRADA_DESATENDIDO), "clave-dueño"));
  srv.guionar("POST", "/api/pase", RespuestaCuenta::json(401, "{}"));
  EXPECT_EQ(pedir(false), std::nullopt);
  EXPECT_EQ(llavero.leer(srv.base()), std::nullopt);
  EXPECT_EQ(e().cuenta.leer(), std::nullopt);
  EXPECT_EQ(archivo()->cuenta, std::nullopt);
  EXPECT_EQ(app::leer_credencial_equipo(llavero, srv.base()), "cred-equipo");
  EXPECT_EQ(app::leer_secreto(llavero, srv.base()), kSecreto);
  EXPECT_EQ(llavero.leer(std::string(app::ENTRADA_DESATENDIDO)), "clave-dueño");
  EXPECT_TRUE(e().empresa.leer());
  EXPECT_TRUE(e().desatendido.leer());
  // The credential is gone: the next fetch asks nobody.
  const auto antes = srv.peticiones().size();
  EXPECT_EQ(pedir(false), std::nullopt);
  EXPECT_EQ(srv.peticiones().size(), antes);
}

TEST_F(Pases, UnCuatrocientosUnoDeLaEmpresaTerminaLaMembresia) {
  con_turno();
  ASSERT_TRUE(llavero.guardar(std::string(app::ENTRADA_DESATENDIDO), "clave-dueño"));
  srv.guionar("POST", "/api/pase", RespuestaCuenta::json(401, "{}"));
  EXPECT_EQ(pedir(true), std::nullopt);
  EXPECT_EQ(app::leer_credencial_equipo(llavero, srv.base()), std::nullopt);
  EXPECT_EQ(app::leer_secreto(llavero, srv.base()), std::nullopt);
  EXPECT_EQ(llavero.leer(std::string(app::ENTRADA_DESATENDIDO)), std::nullopt);
  EXPECT_FALSE(e().turno.leer());
  EXPECT_FALSE(e().empresa.leer());
  EXPECT_FALSE(e().desatendido.leer());
  EXPECT_EQ(archivo()->empresa, std::nullopt);
  EXPECT_FALSE(archivo()->desatendido);
  EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 1);
  // The account is another matter.
  EXPECT_EQ(llavero.leer(srv.base()), "cred-cuenta");
  EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"ana@x"});
}

TEST_F(Pases, ElGanchoDeUnAnfitrionPersonalNoMiraElCacheDeLaEmpresa) {
  // Hosting started before the enrolment: its hook asks for the account ticket.
  e().pase_empresa.poner(app::PaseGuardado{"de-la-empresa", 5000000000});
  EXPECT_EQ(app::obtener_pase_desatendido(e(), false), "pase-nuevo");
  EXPECT_EQ(en("/pase").back().cabecera("Authorization"), "Bearer cred-cuenta");
}

}  // namespace
