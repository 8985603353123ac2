// Company enrolment and the technician's shift against the test account server: every point
// where a command can stop, and what it leaves behind.
#include "app/comandos.h"
#include "app/turno.h"
#include "nucleo/anfitrion.h"
#include "tests/app/comun.h"

namespace {

using namespace prueba_app;

const std::string kSinRespuesta = "No se pudo llegar a tu cuenta de Brena Tolva. Revisa tu conexión a internet.";

std::string respuesta_inscripcion(const std::string& credencial, const std::string& secreto,
                                  const std::string& empresa = R"({"nombre": "Talleres", "grupo": 7})") {
  return fmt::format(R"({{"credencial": {}, "secreto": {}, "empresa": {}}})", Json(credencial).dump(),
                     Json(secreto).dump(), empresa);
}

class Inscribir : public ConCuenta {};

TEST_F(Inscribir, DondeSeDetieneYQueDeja) {
  const std::string secreto = kSecreto;
  enum class Hasta { Nada, Credencial, Todo };
  struct Caso {
    const char* nombre;
    std::optional<RespuestaCuenta> respuesta;  // none: nothing may be sent
    std::string negada;                        // the store refuses this entry
    std::optional<std::string> falla_volver;
    std::expected<void, std::string> resultado;
    Hasta guardado;
  };
  const std::string base = srv.base();
  const Caso casos[] = {
      {"el servidor no acepta el código", RespuestaCuenta::json(400, R"({"message": "Ese código ya no sirve."})"), "",
       {}, std::unexpected("Ese código ya no sirve."), Hasta::Nada},
      {"sin respuesta", RespuestaCuenta::json(502, "<html>"), "", {}, std::unexpected(kSinRespuesta), Hasta::Nada},
      {"empresa sin nombre", RespuestaCuenta::json(200, respuesta_inscripcion("c", secreto, R"({"grupo": "A"})")), "",
       {}, std::unexpected(kSinRespuesta), Hasta::Nada},
      {"sin secreto", RespuestaCuenta::json(200, R"({"credencial": "c", "empresa": {"nombre": "T"}})"), "", {},
       std::unexpected(kSinRespuesta), Hasta::Nada},
      // Values that would go into headers and the service's credential text unchecked.
      {"credencial con salto de línea", RespuestaCuenta::json(200, respuesta_inscripcion("c\nclave=00", secreto)), "",
       {}, std::unexpected(kSinRespuesta), Hasta::Nada},
      {"secreto con salto de línea",
       RespuestaCuenta::json(200, respuesta_inscripcion("c", secreto + "\ncredencial=otra")), "", {},
       std::unexpected(kSinRespuesta), Hasta::Nada},
      {"secreto que no es hex", RespuestaCuenta::json(200, respuesta_inscripcion("c", "zz" + secreto.substr(2))), "",
       {}, std::unexpected(kSinRespuesta), Hasta::Nada},
      {"secreto de quince bytes", RespuestaCuenta::json(200, respuesta_inscripcion("c", secreto.substr(2))), "", {},
       std::unexpected(kSinRespuesta), Hasta::Nada},
      {"el llavero no guarda la credencial", RespuestaCuenta::json(200, respuesta_inscripcion("c", secreto)),
       app::entrada_equipo(base), {},
       std::unexpected("No se pudo guardar en el llavero del sistema (negada en la prueba)."), Hasta::Nada},
      {"el llavero no guarda el secreto", RespuestaCuenta::json(200, respuesta_inscripcion("c", secreto)),
       app::entrada_secreto(base), {},
       std::unexpected("No se pudo guardar en el llavero del sistema (negada en la prueba)."), Hasta::Credencial},
      {"no se pudo volver a compartir", RespuestaCuenta::json(200, respuesta_inscripcion("c", secreto)), "",
       "Otro programa está usando el puerto 47800. Ciérralo y vuelve a intentar.",
       std::unexpected("Otro programa está usando el puerto 47800. Ciérralo y vuelve a intentar."), Hasta::Todo},
      {"se une", RespuestaCuenta::json(200, respuesta_inscripcion("c", "00112233445566778899AABBCCDDEEFF")), "", {}, {},
       Hasta::Todo},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // A fresh computer each time, its file saved, with a company ticket left from before.
    ConCuenta::nuevo_estado(app::Ajustes{e().identidad, srv.servidor(), std::nullopt, false, std::nullopt});
    app::guardar_ajustes(e());
    e().pase_empresa.poner(app::PaseGuardado{"pase-viejo", reloj + 3600});
    hospedaje.llamadas.clear();
    hospedaje.falla_volver = c.falla_volver;
    LlaveroQueNiega& l = llavero;
    l.borrar(app::entrada_equipo(base));
    l.borrar(app::entrada_secreto(base));
    l.no_negar_nada();
    if (!c.negada.empty()) l.negar(c.negada);
    const auto antes = srv.peticiones().size();
    if (c.respuesta) srv.guionar("POST", "/api/inscribir", *c.respuesta);

    const auto r = app::inscribir(e(), "  C0D-1G0 \n");

    EXPECT_EQ(srv.peticiones().size(), antes + 1);
    if (c.resultado) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(Json::parse(*r)["empresa"], Json::parse(R"({"nombre": "Talleres", "grupo": null})"));
      EXPECT_EQ(Json::parse(*r)["desatendido"], true);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.resultado.error());
    }
    const bool credencial = c.guardado != Hasta::Nada;
    const bool todo = c.guardado == Hasta::Todo;
    EXPECT_EQ(app::leer_credencial_equipo(llavero, base), credencial ? std::optional<std::string>("c") : std::nullopt);
    EXPECT_EQ(app::leer_secreto(llavero, base).has_value(), todo);
    EXPECT_EQ(e().empresa.leer(), todo ? std::optional(app::Empresa{"Talleres", std::nullopt}) : std::nullopt);
    EXPECT_EQ(e().desatendido.leer(), todo);
    EXPECT_EQ(e().pase_empresa.leer().has_value(), !todo);
    EXPECT_EQ(archivo()->empresa.has_value(), todo);
    EXPECT_EQ(archivo()->desatendido, todo);
    const std::vector<std::string> esperados =
        todo ? std::vector<std::string>{"sincronizar_servicio", "iniciar_con_la_sesion:si", "volver_a_compartir"}
             : std::vector<std::string>{};
    EXPECT_EQ(hospedaje.pedidos(), esperados);
  }
  // The request: no credential, the code trimmed, this computer's ID as a number.
  const auto p = en("/inscribir").back();
  EXPECT_FALSE(p.cabecera("Authorization"));
  EXPECT_EQ(p.cuerpo, fmt::format(R"({{
  "anfitrion": {},
  "codigo": "C0D-1G0",
  "nombre": {},
  "sistema": "windows"
}})",
                                  e().identidad.id, Json(nucleo::anfitrion::nombre_del_equipo()).dump()));
}

TEST_F(Inscribir, ConElAccesoDesatendidoPuestoNoSeManda) {
  e().desatendido.poner(true);
  EXPECT_EQ(app::inscribir(e(), "C").error(),
            "Este equipo ya tiene el acceso desatendido: desactívalo antes de unirlo a una empresa.");
  EXPECT_TRUE(srv.peticiones().empty());
}

class Turno : public ConCuenta {};

std::string respuesta_turno(const std::string& tecnico, const std::string& token = "tok-nuevo") {
  return fmt::format(R"({{"token": {}, "tecnico": {}}})", Json(token).dump(), tecnico);
}

TEST_F(Turno, AbrirSegunLaRespuesta) {
  con_empresa("cred-equipo");
  struct Caso {
    const char* nombre;
    RespuestaCuenta respuesta;
    std::expected<std::string, std::string> paso;  // "listo" stands for the snapshot
    std::optional<app::Tecnico> tecnico;           // the shift left open
  };
  const app::Tecnico viejo{"tec@talleres", "soporte", "Talleres", 1800000000};
  const Caso casos[] = {
      {"abre", RespuestaCuenta::json(200, respuesta_turno(R"({"correo": "ana@t", "rol": "jefa", "empresa": "Talleres", "vence": 1900000000})")),
       "listo", app::Tecnico{"ana@t", "jefa", "Talleres", 1900000000}},
      {"sin rol ni vence", RespuestaCuenta::json(200, respuesta_turno(R"({"correo": "ana@t", "empresa": "T", "rol": 3, "vence": -1})")),
       "listo", app::Tecnico{"ana@t", "", "T", 0}},
      {"vence con decimales", RespuestaCuenta::json(200, respuesta_turno(R"({"correo": "a", "empresa": "T", "vence": 1.0})")),
       "listo", app::Tecnico{"a", "", "T", 0}},
      {"sin técnico", RespuestaCuenta::json(200, R"({"token": "t"})"), std::unexpected(kSinRespuesta), viejo},
      {"técnico sin empresa", RespuestaCuenta::json(200, respuesta_turno(R"({"correo": "a"})")),
       std::unexpected(kSinRespuesta), viejo},
      // The token goes into the "X-Turno" header of every request of the shift.
      {"token con salto de línea", RespuestaCuenta::json(200, respuesta_turno(R"({"correo": "a", "empresa": "T"})", "t\r\nX: y")),
       std::unexpected(kSinRespuesta), viejo},
      {"token con espacio", RespuestaCuenta::json(200, respuesta_turno(R"({"correo": "a", "empresa": "T"})", "t y")),
       std::unexpected(kSinRespuesta), viejo},
      {"segundo factor", RespuestaCuenta::json(409, R"({"factor": true, "message": "El código, por favor."})"),
       R"({"paso":"factor","mensaje":"El código, por favor."})", viejo},
      {"activar el factor", RespuestaCuenta::json(403, R"({"activar_factor": true})"),
       R"({"paso":"activarFactor","mensaje":"Activa el segundo factor en «Mi cuenta» y vuelve a entrar."})", viejo},
      {"el equipo ya no es de la empresa", RespuestaCuenta::json(401, "{}"),
       std::unexpected("Este equipo ya no es de la empresa: únelo de nuevo con un código de su consola."), viejo},
      {"clave equivocada", RespuestaCuenta::json(403, R"({"message": "Clave equivocada."})"),
       std::unexpected("Clave equivocada."), viejo},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    con_turno("tok-viejo");
    e().turno.con([](std::optional<app::Turno>& t) { t->pase = app::PaseGuardado{"pase-turno", 1}; });
    srv.guionar("POST", "/api/turno/abrir", c.respuesta);
    const auto r = app::abrir_turno(e(), " ana@t ", " k ", std::nullopt);
    const auto t = e().turno.leer();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tecnico, *c.tecnico);
    if (c.paso && *c.paso == "listo") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->starts_with(R"({"paso":"listo","equipo":{"nombre":)")) << *r;
      const Json j = Json::parse(*r);
      EXPECT_EQ(j["equipo"]["tecnico"]["correo"], c.tecnico->correo);
      EXPECT_EQ(j["equipo"]["tecnico"]["vence"], c.tecnico->vence);
      // A new shift replaces the old one with its ticket.
      EXPECT_EQ(t->token, "tok-nuevo");
      EXPECT_FALSE(t->pase);
    } else {
      EXPECT_EQ(r, c.paso);
      EXPECT_EQ(t->token, "tok-viejo");
      ASSERT_TRUE(t->pase);
    }
  }
  // A lost membership shows only its text: nothing is forgotten.
  EXPECT_EQ(app::leer_credencial_equipo(llavero, srv.base()), "cred-equipo");
  EXPECT_TRUE(e().empresa.leer());
  const auto p = en("/turno/abrir").front();
  EXPECT_EQ(p.cabecera("Authorization"), "Bearer cred-equipo");
  EXPECT_EQ(p.cuerpo, "{\n  \"clave\": \" k \",\n  \"correo\": \"ana@t\",\n  \"factor\": null\n}");
}

TEST_F(Turno, SinCredencialDeEquipoNoHayTurno) {
  e().empresa.poner(app::Empresa{"Talleres", std::nullopt});
  EXPECT_EQ(app::abrir_turno(e(), "a@t", "k", std::nullopt).error(), "Este equipo no es de ninguna empresa.");
  EXPECT_TRUE(srv.peticiones().empty());
}

TEST_F(Turno, CerrarNuncaFallaYNoDejaNadaDelTurno) {
  struct Caso {
    const char* nombre;
    bool turno;
    bool credencial;
    std::optional<RespuestaCuenta> respuesta;  // none: nothing may be sent
  };
  RespuestaCuenta cortada;
  cortada.corte = RespuestaCuenta::Corte::SinRespuesta;
  const Caso casos[] = {
      {"sin turno", false, true, {}},
      {"sin credencial de equipo", true, false, {}},
      {"el servidor lo cierra", true, true, RespuestaCuenta::json(204, "")},
      {"el servidor falla", true, true, RespuestaCuenta::json(500, R"({"message": "no"})")},
      {"el servidor no contesta", true, true, cortada},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    llavero.borrar(app::entrada_equipo(srv.base()));
    if (c.credencial) con_empresa("cred-equipo");
    if (c.turno) con_turno("tok-cierre");
    // Read on the server's thread while the request is in flight.
    std::atomic<bool> turno_durante = true;
    if (c.respuesta) {
      srv.manejar("DELETE", "/api/turno", [&, r = *c.respuesta](const PeticionCuentaVista&) {
        turno_durante.store(e().turno.leer().has_value());
        return std::optional(r);
      });
    }
    const auto antes = en("/turno").size();
    const auto r = app::cerrar_turno(e());
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(*r)["tecnico"], nullptr);
    EXPECT_FALSE(e().turno.leer());
    ASSERT_EQ(en("/turno").size(), antes + (c.respuesta ? 1 : 0));
    if (!c.respuesta) continue;
    // Already gone while the server was being told.
    EXPECT_FALSE(turno_durante);
    const auto p = en("/turno").back();
    EXPECT_EQ(p.metodo, "DELETE");
    EXPECT_EQ(p.cabecera("Authorization"), "Bearer cred-equipo");
    EXPECT_EQ(p.cabecera("X-Turno"), "tok-cierre");
    EXPECT_EQ(p.cabecera("Accept"), "application/json");
    EXPECT_EQ(p.cuerpo, "");
  }
}

TEST(LeerEmpresa, NombreObligatorioYGrupoSiEsTexto) {
  EXPECT_EQ(app::leer_empresa(Json::parse(R"({"nombre": "T", "grupo": "A", "otro": 1})")), (app::Empresa{"T", "A"}));
  EXPECT_EQ(app::leer_empresa(Json::parse(R"({"nombre": "T", "grupo": 7})")), (app::Empresa{"T", std::nullopt}));
  EXPECT_EQ(app::leer_empresa(Json::parse(R"({"grupo": "A"})")), std::nullopt);
  EXPECT_EQ(app::leer_empresa(Json::parse(R"("T")")), std::nullopt);
}

}  // namespace
