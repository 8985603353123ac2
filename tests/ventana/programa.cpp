// The program itself: started on a private desktop it makes its settings, maps its window
// with the page's background, and ends with status 0 when the window is closed; without a
// display it ends with 101 and says why.

#include <fstream>

#include "tests/fixtures/proceso.h"
#include "tests/ventana/comun.h"

namespace {

using namespace prueba;

const std::string PROGRAMA = std::string(TOLVA_BIN) + "/brena-tolva";

void poner(std::vector<std::string>& entorno, const std::string& nombre, const std::string& valor) {
  std::erase_if(entorno, [&](const std::string& e) { return e.starts_with(nombre + "="); });
  entorno.push_back(nombre + "=" + valor);
}

TEST(Programa, ArrancaMuestraLaPaginaYSeCierra) {
  auto& escritorio = Escritorio::del_proceso();
  const fs::path casa = escritorio.casa() / "programa";
  std::vector<std::string> entorno = escritorio.entorno();
  poner(entorno, "HOME", casa);
  poner(entorno, "XDG_CONFIG_HOME", casa / ".config");
  poner(entorno, "XDG_DATA_HOME", casa / ".local/share");
  poner(entorno, "XDG_CACHE_HOME", casa / ".cache");
  fixtures::Proceso p(PROGRAMA, {"--compartir"}, entorno);
  ClienteX x(escritorio.x().pantalla());
  ASSERT_TRUE(x.d());
  std::vector<Window> ventanas;
  ASSERT_TRUE(girar_hasta([&] { return !(ventanas = x.ventanas_de(p.pid())).empty(); }, 30s));
  ASSERT_EQ(ventanas.size(), 1u);
  std::size_t fondo = 0;
  EXPECT_TRUE(girar_hasta([&] {
    auto c = x.capturar(ventanas[0]);
    fondo = c.cuantos(app::ventana::FONDO);
    return !c.pixeles.empty() && fondo > c.pixeles.size() / 3;
  }, 30s)) << fondo;
  // A first start wrote its settings: a new identity and the default server.
  const fs::path ajustes = casa / ".config" / "com.tesvar.tolva" / "ajustes.json";
  ASSERT_TRUE(fs::exists(ajustes));
  std::ifstream f(ajustes);
  const auto j = Json::parse(f);
  EXPECT_EQ(j["servidor"], "tolva.tesvar.com");
  EXPECT_EQ(j["desatendido"], false);

  x.pedir_cierre(ventanas[0]);
  EXPECT_EQ(p.esperar(30s), 0);
}

TEST(Programa, SinPantallaTerminaConCientoUno) {
  auto entorno = Escritorio::del_proceso().entorno();
  poner(entorno, "DISPLAY", ":99999");
  poner(entorno, "WAYLAND_DISPLAY", "");
  fixtures::Proceso p("sh", {"-c", "\"$0\" 2>&1", PROGRAMA}, entorno);
  auto linea = p.leer_linea();
  ASSERT_TRUE(linea);
  EXPECT_EQ(linea->rfind("no se pudo abrir Brena Tolva: ", 0), 0u) << *linea;
  EXPECT_EQ(p.esperar(), 101);
}

}  // namespace
