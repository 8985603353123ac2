// Sharing through the service: the real tolva_servicio in the foreground with the helper
// stand-in, over its real socket, this test process being the console's app; and the
// snapshot's compartiendo/siempre against the service's pipe server with and without a place
// to keep the machine's configuration.
#include <fstream>

#include <nlohmann/json.hpp>

#include "comun.h"
#include "plataforma/credencial.h"
#include "tests/fixtures/secretos.h"

namespace prueba {
namespace {

using fixtures::ServicioPrimerPlano;

nlohmann::json json(const app::ResultadoComando& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

class PorServicio : public Aislado {};

TEST_F(PorServicio, CompartirRenovarYDejarConElServicioReal) {
  en_la_consola();
  const fs::path guion = carpeta_ / "guion";
  {
    std::ofstream f(guion);
    for (const char* p : {"AVISO servidor\tenLinea\t", "AVISO conectado\tAna\t10.0.0.2:5000"})
      f << fixtures::a_hex(p) << "\n";
  }
  ServicioPrimerPlano s({.ayudante = {}, .entorno = {"TOLVA_PRUEBA_GUION=" + guion.string()}});
  auto& pagina = pagina_;
  auto e = estado("tolva.ejemplo", s.socket());
  app::EscuchaServicio escucha(e->servicio, pagina);
  escucha.ciclo();
  EXPECT_EQ(pagina.de("servicio"), std::vector<std::string>{"null"});

  auto r = json(app::compartir(pagina, *e, true));
  EXPECT_TRUE(r["porServicio"].get<bool>());
  EXPECT_TRUE(r["compartiendo"].get<bool>());
  EXPECT_FALSE(r["siempre"].get<bool>());
  EXPECT_FALSE(e->anfitrion.bloquear()->has_value()) << "nada se hospeda en la app";
  // The machine's configuration reached the sealed file before the request to share.
  EXPECT_EQ(plataforma::leer_credencial(s.datos()),
            "servidor=tolva.ejemplo\nidentidad=" + encuentro::escribir_identidad(e->identidad));

  // The helper's code, state and viewer reach the page as the listener polls.
  ASSERT_TRUE(fixtures::esperar_que([&] {
    escucha.ciclo();
    return pagina.de("anfitrion").size() >= 2;
  }));
  EXPECT_EQ(pagina.de("anfitrion"),
            (std::vector<std::string>{R"({"tipo":"servidor","estado":"enLinea","detalle":""})",
                                      R"({"tipo":"conectado","visor":"Ana","direccion":"10.0.0.2:5000"})"}));
  const auto texto_resumen = app::servicio_estado(*e);
  auto resumen = json(texto_resumen);
  ASSERT_TRUE(resumen.is_object());
  EXPECT_EQ(resumen["codigo"].get<std::string>().size(), 6u);
  EXPECT_EQ(resumen["visor"], "Ana");
  EXPECT_EQ(resumen["servidor"], "enLinea");
  EXPECT_EQ(pagina.de("servicio").back(), *texto_resumen);

  // Through the service the helper draws the code; the page gets "".
  const std::size_t arranques = s.lineas_del_informe().size();
  EXPECT_EQ(app::renovar_codigo(*e), "\"\"");
  ASSERT_TRUE(s.esperar_informe([](const std::string& l) { return l.starts_with("arranque"); }, arranques));

  r = json(app::compartir(pagina, *e, false));
  EXPECT_TRUE(r["porServicio"].get<bool>());
  EXPECT_FALSE(r["compartiendo"].get<bool>());
  EXPECT_FALSE(e->por_servicio.leer());

  // No server: the service forgets the configuration.
  json(app::guardar_servidor(pagina, *e, "   "));
  EXPECT_FALSE(plataforma::leer_credencial(s.datos()));
}

// The unattended lines exist only with the password and the account credential in the store;
// the snapshot says the service shares permanently only when the service stored them.
TEST_F(PorServicio, SiempreSigueLoQueElServicioGuardo) {
  en_la_consola();
  fixtures::SecretServicePrueba::del_proceso();
  const std::string servidor = "wss://cuentas.ejemplo";
  const std::string base = "https://cuentas.ejemplo/api";
  for (bool con_datos : {true, false}) {
    SCOPED_TRACE(con_datos ? "el servicio guarda" : "el servicio no tiene dónde guardar");
    const fs::path socket = carpeta_ / (con_datos ? "a" : "b") / "tuberia";
    TuberiaEnProceso tuberia(socket, con_datos ? std::optional(carpeta_ / "datos") : std::nullopt,
                             carpeta_ / "registros");
    auto e = estado(servidor, socket);
    e->llavero.borrar("desatendido");
    e->llavero.borrar(base);
    auto ver = [&] { return app::armar_estado_equipo(*e); };
    auto v = ver();
    EXPECT_TRUE(v.por_servicio);
    EXPECT_FALSE(v.compartiendo || v.siempre);
    e->por_servicio.poner(true);
    v = ver();
    EXPECT_TRUE(v.compartiendo);
    EXPECT_FALSE(v.siempre);
    e->por_servicio.poner(false);

    // Unattended on, but the account credential is not in the store: no unattended lines.
    ASSERT_TRUE(e->llavero.guardar("desatendido", "clave del dueño"));
    e->desatendido.poner(true);
    app::guardar_ajustes(*e);
    v = ver();
    EXPECT_FALSE(v.siempre);
    EXPECT_FALSE(v.compartiendo);

    ASSERT_TRUE(e->llavero.guardar(base, "credencial-de-cuenta"));
    app::guardar_ajustes(*e);
    v = ver();
    EXPECT_EQ(v.siempre, con_datos);
    EXPECT_EQ(v.compartiendo, con_datos);
    EXPECT_EQ(e->credencial_rechazada.leer(), !con_datos);
  }
  // Outside the console the service does not answer: nothing but the host slot counts.
  logind_->consola(std::nullopt);
  TuberiaEnProceso tuberia(carpeta_ / "c" / "tuberia", carpeta_ / "datos", carpeta_ / "registros");
  auto e = estado(servidor, carpeta_ / "c" / "tuberia");
  e->desatendido.poner(true);
  e->por_servicio.poner(true);
  auto v = app::armar_estado_equipo(*e);
  EXPECT_FALSE(v.por_servicio || v.siempre || v.compartiendo);
}

}  // namespace
}  // namespace prueba
