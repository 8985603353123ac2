// Sign-in, sign-out and the mailed code against the test account server: the requests as they
// went out, the replies the page gets, and what is left in Estado, the store and the file.
#include "app/acceso.h"

#include "app/comandos.h"
#include "app/pases.h"
#include "nucleo/anfitrion.h"
#include "tests/app/comun.h"

namespace {

using namespace prueba_app;

class Acceso : public ConCuenta {
 protected:
  // Signed in as vieja@x with a cached account ticket, saved, nothing asked of hosting yet.
  void SetUp() override {
    con_cuenta("vieja@x", "cred-vieja");
    e().pase_cuenta.poner(app::PaseGuardado{"pase-viejo", reloj + 3600});
    app::guardar_ajustes(e());
    hospedaje.llamadas.clear();
  }
  // Nothing of the old session changed.
  void sin_cambios() {
    EXPECT_EQ(llavero.leer(srv.base()), "cred-vieja");
    EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"vieja@x"});
    ASSERT_TRUE(e().pase_cuenta.leer());
    EXPECT_EQ(e().pase_cuenta.leer()->pase, "pase-viejo");
    EXPECT_EQ(archivo()->cuenta, app::Cuenta{"vieja@x"});
    EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 0);
  }
};

const std::string kSinRespuesta = "No se pudo llegar a tu cuenta de Brena Tolva. Revisa tu conexión a internet.";

TEST_F(Acceso, CadaRespuestaDelServidorAlEntrar) {
  struct Caso {
    const char* nombre;
    unsigned estado;
    std::string cuerpo;
    std::optional<std::string> paso;   // the reply, when there is one
    std::optional<std::string> error;  // else the text
    bool entra = false;                // the new session is stored
  };
  const Caso casos[] = {
      {"entra", 200, R"({"credencial": "cred-nueva", "cuenta": {"correo": "nueva@x"}})",
       R"({"paso":"listo","cuenta":{"correo":"nueva@x"}})", {}, true},
      {"términos", 409, R"({"terminos": false, "factor": true})", R"({"paso":"terminos"})", {}},
      {"factor sin texto", 409, R"({"factor": true, "message": 5})",
       R"({"paso":"factor","mensaje":"Escribe el código de tu app de autenticación."})", {}},
      {"activar el factor", 403, R"({"activar_factor": true, "message": "x"})",
       R"({"paso":"activarFactor","mensaje":"x"})", {}},
      {"sin cuenta", 200, R"({"credencial": "c"})", {}, kSinRespuesta},
      {"cuenta sin correo", 200, R"({"credencial": "c", "cuenta": {"correo": 1}})", {}, kSinRespuesta},
      {"credencial que no es texto", 200, R"({"credencial": 7, "cuenta": {"correo": "a@x"}})", {}, kSinRespuesta},
      // What would break an "Authorization" header or a line of the service's credential text.
      {"credencial con salto de línea", 200, R"({"credencial": "c\nservidor=otro", "cuenta": {"correo": "a@x"}})",
       {}, kSinRespuesta},
      {"credencial con espacio", 200, R"({"credencial": "c d", "cuenta": {"correo": "a@x"}})", {}, kSinRespuesta},
      {"credencial vacía", 200, R"({"credencial": "", "cuenta": {"correo": "a@x"}})", {}, kSinRespuesta},
      {"credencial no ASCII", 200, R"({"credencial": "cñ", "cuenta": {"correo": "a@x"}})", {}, kSinRespuesta},
      {"sesión vencida", 401, "<html>", {}, "Tu sesión de Brena Tolva venció: vuelve a entrar con tu correo y tu clave."},
      {"mensaje del servidor", 400, R"({"message": "Correo o clave equivocados."})", {}, "Correo o clave equivocados."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    SetUp();
    srv.guionar("POST", "/api/acceso/entrar", RespuestaCuenta::json(c.estado, c.cuerpo));
    const auto r = app::entrar(e(), "a@x", "clave", std::nullopt);
    if (c.paso) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.paso);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), *c.error);
    }
    if (c.entra) {
      EXPECT_EQ(llavero.leer(srv.base()), "cred-nueva");
      EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"nueva@x"});
      EXPECT_FALSE(e().pase_cuenta.leer());
      EXPECT_EQ(archivo()->cuenta, app::Cuenta{"nueva@x"});
      EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 1);
    } else {
      sin_cambios();
    }
  }
}

TEST_F(Acceso, LosCuerposTalComoSalen) {
  const std::string ok = R"({"credencial": "c", "cuenta": {"correo": "a@x"}})";
  srv.responder("POST", "/api/acceso/entrar", RespuestaCuenta::json(200, ok));
  srv.responder("POST", "/api/acceso/verificar", RespuestaCuenta::json(200, ok));
  const std::string nombre = nucleo::anfitrion::nombre_del_equipo();

  // The address trimmed, the password as typed, no factor as null.
  ASSERT_TRUE(app::entrar(e(), "  a@x\t", " cla ve ", std::nullopt));
  ASSERT_TRUE(app::entrar(e(), "a@x", "k", std::string()));
  ASSERT_TRUE(app::elegir_clave(e(), " a@x ", " 12 34 ", "k", std::string("987654"), true, false));
  const auto entradas = en("/acceso/entrar");
  const auto verificadas = en("/acceso/verificar");
  ASSERT_EQ(entradas.size(), 2u);
  ASSERT_EQ(verificadas.size(), 1u);
  const std::string equipo = fmt::format(R"({{
    "nombre": {},
    "sistema": "windows"
  }})",
                                         Json(nombre).dump());
  EXPECT_EQ(entradas[0].cuerpo, fmt::format(R"({{
  "clave": " cla ve ",
  "correo": "a@x",
  "equipo": {},
  "factor": null
}})",
                                            equipo));
  // An empty factor is sent as an empty text.
  EXPECT_EQ(cuerpo(entradas[1])["factor"], "");
  EXPECT_EQ(verificadas[0].cuerpo, fmt::format(R"({{
  "clave": "k",
  "codigo": " 12 34 ",
  "correo": "a@x",
  "equipo": {},
  "factor": "987654",
  "novedades": false,
  "terminos": true
}})",
                                               equipo));
  for (const auto& p : srv.peticiones()) {
    EXPECT_FALSE(p.cabecera("Authorization")) << p.destino;
    EXPECT_EQ(p.cabecera("Accept"), "application/json");
  }
}

TEST_F(Acceso, ElLlaveroQueNoGuardaNoCambiaNada) {
  llavero.negar(srv.base());
  srv.responder("POST", "/api/acceso/entrar",
                RespuestaCuenta::json(200, R"({"credencial": "c", "cuenta": {"correo": "a@x"}})"));
  srv.responder("POST", "/api/acceso/verificar",
                RespuestaCuenta::json(200, R"({"credencial": "c", "cuenta": {"correo": "a@x"}})"));
  const std::string texto = "No se pudo guardar en el llavero del sistema (negada en la prueba).";
  EXPECT_EQ(app::entrar(e(), "a@x", "k", std::nullopt).error(), texto);
  EXPECT_EQ(app::elegir_clave(e(), "a@x", "1", "k", std::nullopt, true, true).error(), texto);
  sin_cambios();
}

TEST_F(Acceso, LaMismaCuentaOtraVezCambiaLaCredencialPeroNoGuardaLosAjustes) {
  srv.responder("POST", "/api/acceso/entrar",
                RespuestaCuenta::json(200, R"({"credencial": "cred-otra", "cuenta": {"correo": "vieja@x"}})"));
  borrar_archivo();
  const auto r = app::entrar(e(), "vieja@x", "k", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(llavero.leer(srv.base()), "cred-otra");
  EXPECT_FALSE(e().pase_cuenta.leer());
  EXPECT_FALSE(hay_archivo());
  EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 0);
}

TEST_F(Acceso, ElCodigoPorCorreo) {
  struct Caso {
    unsigned estado;
    std::string cuerpo;
    std::expected<std::string, std::string> respuesta;
  };
  const Caso casos[] = {
      {200, R"({"message": "Revisa tu correo."})", R"("Revisa tu correo.")"},
      {200, "{}", R"("Te mandamos un código.")"},
      {200, R"({"message": 5})", R"("Te mandamos un código.")"},
      {200, "no es json", R"("Te mandamos un código.")"},
      {409, R"({"terminos": false})",
       std::unexpected("Para crear tu cuenta, acepta los términos de uso y la política de privacidad.")},
      {429, R"({"message": "Espera un minuto."})", std::unexpected("Espera un minuto.")},
  };
  for (const auto& c : casos) {
    srv.guionar("POST", "/api/acceso", RespuestaCuenta::json(c.estado, c.cuerpo));
    EXPECT_EQ(app::pedir_codigo(e(), " a@x "), c.respuesta) << c.cuerpo;
  }
  for (const auto& p : en("/acceso")) EXPECT_EQ(p.cuerpo, "{\n  \"correo\": \"a@x\"\n}");
  // The mail changes nothing here.
  sin_cambios();
}

TEST_F(Acceso, SinServidorDeCuentasNadaSale) {
  for (const char* servidor : {"127.0.0.1", "cuentas.ejemplo:47801", "   ", "ws://cuentas.ejemplo/"}) {
    SCOPED_TRACE(servidor);
    e().servidor.poner(servidor);
    const std::string texto = "Este servidor de encuentro no tiene cuentas.";
    EXPECT_EQ(app::pedir_codigo(e(), "a@x").error(), texto);
    EXPECT_EQ(app::entrar(e(), "a@x", "k", std::nullopt).error(), texto);
    EXPECT_EQ(app::elegir_clave(e(), "a@x", "1", "k", std::nullopt, true, true).error(), texto);
    EXPECT_EQ(app::inscribir(e(), "C0D1G0").error(), texto);
    EXPECT_EQ(app::abrir_turno(e(), "t@x", "k", std::nullopt).error(), texto);
    EXPECT_EQ(app::equipos_propios(e(), {}).error(), texto);
    EXPECT_EQ(app::renombrar_propio(e(), "123456789", "x").error(), texto);
    EXPECT_EQ(app::obtener_pase(e()), std::nullopt);
  }
  EXPECT_TRUE(srv.peticiones().empty());
}

TEST_F(Acceso, Salir) {
  struct Caso {
    const char* nombre;
    bool desatendido;
    std::optional<std::string> falla_apagar;
  };
  const Caso casos[] = {
      {"sin acceso desatendido", false, {}},
      {"apagando antes el acceso desatendido", true, {}},
      {"el anfitrión no vuelve a arrancar", true, "Otro programa está usando el puerto 47800. Ciérralo y vuelve a intentar."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    SetUp();
    e().desatendido.poner(c.desatendido);
    hospedaje.falla_apagar = c.falla_apagar;
    // Unattended access goes off while the account is still signed in.
    bool con_credencial_al_apagar = false;
    hospedaje.al_llamar = [&](const std::string& n, app::Estado&) {
      if (n == "apagar_desatendido") con_credencial_al_apagar = llavero.leer(srv.base()).has_value();
    };
    const auto r = app::salir(e());
    hospedaje.al_llamar = nullptr;
    EXPECT_EQ(hospedaje.cuantas("apagar_desatendido"), c.desatendido ? 1 : 0);
    EXPECT_EQ(con_credencial_al_apagar, c.desatendido);
    // No ticket of the account is left to call with, whatever happens after.
    EXPECT_FALSE(e().pase_cuenta.leer());
    if (c.falla_apagar) {
      EXPECT_EQ(r.error(), *c.falla_apagar);
      EXPECT_EQ(llavero.leer(srv.base()), "cred-vieja");
      EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"vieja@x"});
      EXPECT_EQ(archivo()->cuenta, app::Cuenta{"vieja@x"});
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Json::parse(*r)["cuenta"], nullptr);
    EXPECT_EQ(llavero.leer(srv.base()), std::nullopt);
    EXPECT_EQ(e().cuenta.leer(), std::nullopt);
    EXPECT_EQ(archivo()->cuenta, std::nullopt);
    EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 1);
  }
  // Signed out already: the entry of the base is deleted, nothing is saved.
  e().desatendido.poner(false);
  e().cuenta.poner(std::nullopt);
  hospedaje.llamadas.clear();
  ASSERT_TRUE(llavero.guardar(srv.base(), "huerfana"));
  borrar_archivo();
  EXPECT_TRUE(app::salir(e()));
  EXPECT_EQ(llavero.leer(srv.base()), std::nullopt);
  EXPECT_FALSE(hay_archivo());
  EXPECT_EQ(hospedaje.cuantas("sincronizar_servicio"), 0);
  // The account server never hears of a sign-out.
  EXPECT_TRUE(srv.peticiones().empty());
}

}  // namespace
