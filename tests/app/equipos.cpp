// Own devices, renaming one, and the presence query: against the test account server and the
// test rendezvous server.
#include "app/comandos.h"
#include "app/equipos.h"
#include "tests/app/comun.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/fixtures/red.h"

namespace {

using namespace prueba_app;

// The events the page got.
struct Eventos {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> vistos;
  app::EmitirEvento emisor() {
    return [this](std::string_view evento, std::string carga) {
      std::lock_guard l(m);
      vistos.emplace_back(std::string(evento), std::move(carga));
    };
  }
};

TEST(LeerEquipos, LosQueSePuedenLeerEnSuOrden) {
  const Json v = Json::parse(R"({"equipos": [
      {"id": 123456789, "nombre": "Caja"},
      {"id": "223456789", "nombre": "id como texto"},
      {"id": -5, "nombre": "negativo"},
      {"id": 1.0, "nombre": "con decimales"},
      {"id": 323456789},
      "no es un objeto",
      {"id": 423456789, "nombre": "Oficina", "sistema": "linux", "grupo": "Norte", "otro": true},
      {"id": 523456789, "nombre": "N", "sistema": 2, "grupo": null}
  ]})");
  const std::vector<app::EquipoPropio> esperados = {
      {123456789, "Caja", "", std::nullopt},
      {423456789, "Oficina", "linux", "Norte"},
      {523456789, "N", "", std::nullopt},
  };
  EXPECT_EQ(app::leer_equipos(v), esperados);
  for (const char* otro : {R"({"equipos": {}})", R"({})", "null", "[]"}) {
    EXPECT_TRUE(app::leer_equipos(Json::parse(otro)).empty()) << otro;
  }
}

class Propios : public ConCuenta {
 protected:
  void SetUp() override {
    lista = fmt::format(R"({{"equipos": [
        {{"id": 123456789, "nombre": "Caja", "sistema": "windows"}},
        {{"id": {}, "nombre": "este mismo"}},
        {{"id": 223456789, "nombre": "Taller", "grupo": "Norte"}}]}})",
                        e().identidad.id);
    ASSERT_TRUE(llavero.guardar("clave-223456789", "recordada"));
  }
  void TearDown() override { llavero.borrar("clave-223456789"); }
  // This computer left out; the remembered password marked.
  static constexpr const char* kPagina =
      R"([{"id":"123 456 789","nombre":"Caja","sistema":"windows","recordada":false,"grupo":null},)"
      R"({"id":"223 456 789","nombre":"Taller","sistema":"","recordada":true,"grupo":"Norte"}])";
  std::string lista;
  Eventos eventos;
};

TEST_F(Propios, LosDeLaCuenta) {
  // Signed out: nothing to ask.
  EXPECT_EQ(app::equipos_propios(e(), eventos.emisor()), "[]");
  EXPECT_TRUE(srv.peticiones().empty());

  con_cuenta("ana@x", "cred-cuenta");
  srv.guionar("GET", "/api/desatendidos", RespuestaCuenta::json(200, lista));
  EXPECT_EQ(app::equipos_propios(e(), eventos.emisor()), kPagina);
  const auto p = en("/desatendidos").back();
  EXPECT_EQ(p.metodo, "GET");
  EXPECT_EQ(p.cabecera("Authorization"), "Bearer cred-cuenta");
  EXPECT_EQ(p.cabecera("Accept"), "application/json");
  EXPECT_FALSE(p.cabecera("X-Turno"));
  EXPECT_EQ(p.cuerpo, "");

  // A reply without a list is an empty list; a 401 is shown and forgets nothing.
  srv.guionar("GET", "/api/desatendidos", RespuestaCuenta::json(200, "{}"));
  EXPECT_EQ(app::equipos_propios(e(), eventos.emisor()), "[]");
  srv.guionar("GET", "/api/desatendidos", RespuestaCuenta::json(401, "{}"));
  EXPECT_EQ(app::equipos_propios(e(), eventos.emisor()).error(),
            "Tu sesión de Brena Tolva venció: vuelve a entrar con tu correo y tu clave.");
  EXPECT_EQ(llavero.leer(srv.base()), "cred-cuenta");
  EXPECT_EQ(e().cuenta.leer(), app::Cuenta{"ana@x"});
  EXPECT_TRUE(eventos.vistos.empty());
}

TEST_F(Propios, LosDeLaEmpresaDuranteUnTurno) {
  con_cuenta("ana@x", "cred-cuenta");
  con_empresa("cred-equipo");
  // No shift: an empty list, even with a person signed in.
  EXPECT_EQ(app::equipos_propios(e(), eventos.emisor()), "[]");
  EXPECT_TRUE(srv.peticiones().empty());

  struct Caso {
    const char* nombre;
    RespuestaCuenta respuesta;
    std::expected<std::string, std::string> resultado;
    bool sigue_el_turno;
    std::optional<std::string> evento;
  };
  const Caso casos[] = {
      {"la lista", RespuestaCuenta::json(200, lista), kPagina, true, {}},
      {"turno cerrado por el servidor", RespuestaCuenta::json(403, R"({"turno": false, "message": "m"})"), "[]", false,
       R"("m")"},
      {"turno cerrado sin texto", RespuestaCuenta::json(403, R"({"turno": false})"), "[]", false,
       R"("Tu turno se cerró.")"},
      {"credencial que ya no sirve", RespuestaCuenta::json(401, "{}"),
       std::unexpected("Tu sesión de Brena Tolva venció: vuelve a entrar con tu correo y tu clave."), false, {}},
      {"otro error", RespuestaCuenta::json(500, R"({"message": "Mantenimiento."})"), std::unexpected("Mantenimiento."),
       true, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    con_turno("tok-equipos");
    eventos.vistos.clear();
    srv.guionar("GET", "/api/turno/equipos", c.respuesta);
    bool turno_al_emitir = false;
    const auto emisor = eventos.emisor();
    EXPECT_EQ(app::equipos_propios(e(),
                                   [&](std::string_view evento, std::string carga) {
                                     turno_al_emitir = e().turno.leer().has_value();
                                     emisor(evento, std::move(carga));
                                   }),
              c.resultado);
    EXPECT_FALSE(turno_al_emitir);
    EXPECT_EQ(e().turno.leer().has_value(), c.sigue_el_turno);
    // Once, after the shift was forgotten.
    if (c.evento) {
      EXPECT_EQ(eventos.vistos, (std::vector<std::pair<std::string, std::string>>{{"turno-cerrado", *c.evento}}));
    } else {
      EXPECT_TRUE(eventos.vistos.empty());
    }
    const auto p = en("/turno/equipos").back();
    EXPECT_EQ(p.cabecera("Authorization"), "Bearer cred-equipo");
    EXPECT_EQ(p.cabecera("X-Turno"), "tok-equipos");
  }
  // The device's own account list is never asked on a company device.
  EXPECT_TRUE(en("/desatendidos").empty());
}

TEST_F(Propios, Renombrar) {
  struct Caso {
    const char* nombre;
    std::string id;
    std::optional<RespuestaCuenta> respuesta;  // none: nothing may be sent
    std::expected<std::string, std::string> resultado;
  };
  const Caso casos[] = {
      {"el nombre del servidor", "123 456 789", RespuestaCuenta::json(200, R"({"nombre": "Caja 2"})"), R"("Caja 2")"},
      {"sin nombre en la respuesta", "123456789", RespuestaCuenta::json(200, "{}"), R"("Caja nueva")"},
      {"error", "123456789", RespuestaCuenta::json(404, R"({"message": "No es tuyo."})"), std::unexpected("No es tuyo.")},
      {"ocho cifras", "12345678", {}, std::unexpected("Ese ID no existe.")},
      {"letras", "abc", {}, std::unexpected("Ese ID no existe.")},
  };
  // Without the account credential nothing is sent.
  EXPECT_EQ(app::renombrar_propio(e(), "123456789", "x").error(), "Primero entra a tu cuenta.");
  con_cuenta("ana@x", "cred-cuenta");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto antes = srv.peticiones().size();
    if (c.respuesta) srv.guionar("PATCH", "/api/desatendidos/123456789", *c.respuesta);
    EXPECT_EQ(app::renombrar_propio(e(), c.id, "  Caja nueva "), c.resultado);
    ASSERT_EQ(srv.peticiones().size(), antes + (c.respuesta ? 1 : 0));
    if (!c.respuesta) continue;
    const auto p = srv.peticiones().back();
    EXPECT_EQ(p.metodo, "PATCH");
    EXPECT_EQ(p.cabecera("Authorization"), "Bearer cred-cuenta");
    EXPECT_EQ(p.cuerpo, "{\n  \"nombre\": \"Caja nueva\"\n}");
  }
}

TEST(EnLinea, LoQueDiceElServidorDeEncuentro) {
  fixtures::ServidorEncuentro servidor;
  app::OpcionesEstado o;
  app::Ajustes a = app::ajustes_nuevos();
  a.servidor = " " + servidor.servidor() + " ";
  app::Estado e("/nada/ajustes.json", a, "000000", false, false, std::move(o));

  servidor.guionar("CONSULTAR", fixtures::Guion::responder("EN-LINEA 987654321,123456789"));
  EXPECT_EQ(app::en_linea(e, {"123 456 789", "abc", "987654321", "123456789"}),
            R"(["987 654 321","123 456 789"])");
  ASSERT_EQ(servidor.peticiones().size(), 1u);
  // Unreadable entries dropped, the order kept, a repeated one asked twice.
  EXPECT_EQ(servidor.peticiones().back(), "TOLVA/4 CONSULTAR 123456789,987654321,123456789");

  // Nothing readable: nothing asked.
  EXPECT_EQ(app::en_linea(e, {"abc", "12345678"}), "[]");
  EXPECT_EQ(app::en_linea(e, {}), "[]");
  EXPECT_EQ(servidor.peticiones().size(), 1u);
  // A refusal or a server that is not there: an empty list, never an error.
  servidor.guionar("CONSULTAR", fixtures::Guion::responder("ERROR no"));
  EXPECT_EQ(app::en_linea(e, {"123456789"}), "[]");
  std::uint16_t cerrado = 0;
  {
    auto escucha = fixtures::escuchar_loopback();  // closed again at the end of the block
    cerrado = escucha.puerto;
  }
  e.servidor.poner(fmt::format("127.0.0.1:{}", cerrado));
  EXPECT_EQ(app::en_linea(e, {"123456789"}), "[]");
  // No server configured.
  e.servidor.poner("  ");
  EXPECT_EQ(app::en_linea(e, {"123456789"}), "[]");
}

}  // namespace
