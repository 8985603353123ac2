// The status snapshot the commands reply with, and where received files go.
#include "app/instantanea.h"

#include <arpa/inet.h>

#include <fstream>

#include "app/servicios_visor.h"
#include "encuentro/ids.h"
#include "plataforma/carpetas.h"
#include "tests/app/comun.h"

namespace {

using namespace prueba_app;
namespace fs = std::filesystem;

std::uint32_t ip(const char* t) {
  in_addr a{};
  ::inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

TEST(Direcciones, SinBucleNiEnlaceLocalOrdenadasComoTextoYUnaVez) {
  EXPECT_EQ(app::filtrar_direcciones({ip("192.168.0.9"), ip("127.0.0.1"), ip("169.254.3.4"), ip("10.0.0.2"),
                                      ip("192.168.0.10"), ip("192.168.0.9"), ip("169.253.1.1"), ip("128.0.0.1")}),
            (std::vector<std::string>{"10.0.0.2", "128.0.0.1", "169.253.1.1", "192.168.0.10", "192.168.0.9"}));
  EXPECT_TRUE(app::filtrar_direcciones({}).empty());
}

class Instantanea : public ConCuenta {};

TEST_F(Instantanea, UnEquipoDeEmpresaConTurno) {
  e().servidor.poner(" " + srv.servidor() + " ");
  con_cuenta("ana@x", "c");
  con_empresa();
  con_turno();
  hospedaje.comparte = {true, true, false};
  const app::EstadoEquipo r = app::armar_estado_equipo(e());
  EXPECT_EQ(r.codigo, "654321");
  EXPECT_EQ(r.servidor, " " + srv.servidor() + " ");
  EXPECT_TRUE(r.con_cuentas);
  EXPECT_EQ(r.id, encuentro::mostrar_id(e().identidad.id));
  EXPECT_EQ(r.cuenta, std::nullopt);  // a company device shows no personal account
  EXPECT_EQ(r.empresa, (app::Empresa{"Talleres", std::nullopt}));
  EXPECT_EQ(r.tecnico, (app::Tecnico{"tec@talleres", "soporte", "Talleres", 1800000000}));
  EXPECT_TRUE(r.desatendido);
  EXPECT_TRUE(r.por_servicio && r.compartiendo && !r.siempre);
  EXPECT_EQ(r.puerto, 47800);
  for (const auto& d : r.direcciones) EXPECT_FALSE(d.starts_with("127.")) << d;

  // Signed in on a personal device: the account shows.
  e().empresa.poner(std::nullopt);
  e().turno.poner(std::nullopt);
  const app::EstadoEquipo p = app::armar_estado_equipo(e());
  EXPECT_EQ(p.cuenta, app::Cuenta{"ana@x"});
  EXPECT_EQ(p.tecnico, std::nullopt);
}

TEST(Descargas, LaCarpetaDeLosArchivosRecibidos) {
  std::string plantilla = (fs::temp_directory_path() / "tolva-descargas-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(plantilla.data()));
  const fs::path casa = plantilla;
  const fs::path config = casa / ".config";
  fs::create_directories(config);
  struct Caso {
    std::optional<std::string> linea;  // none: no user-dirs.dirs at all
    fs::path carpeta;
  };
  const Caso casos[] = {
      {{}, casa / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"", casa / "Descargas"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME//Mis \\\"bajadas\\\"\"", casa / "Mis \"bajadas\""},
      {"XDG_DOWNLOAD_DIR=\"/srv/bajadas\"", "/srv/bajadas"},
      // Home itself means none; anything else than $HOME/ or an absolute path is not read.
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", casa / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", casa / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relativa\"", casa / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/sin cerrar", casa / "Downloads"},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/comentada\"", casa / "Downloads"},
  };
  for (const auto& c : casos) {
    fs::remove(config / "user-dirs.dirs");
    if (c.linea) {
      std::ofstream f(config / "user-dirs.dirs");
      f << "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n" << *c.linea << "\nXDG_MUSIC_DIR=\"$HOME/Música\"\n";
    }
    EXPECT_EQ(plataforma::carpeta_de_descargas(casa, config), c.carpeta) << c.linea.value_or("(sin archivo)");
  }
  // The app's own: in the user's folders, with the product's sub-folder.
  EXPECT_EQ(app::ubicar_carpeta_recibidos().filename(), "Brena Tolva");
  std::error_code ec;
  fs::remove_all(casa, ec);
}

}  // namespace
