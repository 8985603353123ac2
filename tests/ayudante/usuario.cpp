// File work as the person signed in to the helper's session: the helper runs as root, and
// what it saves must be the user's, with the user's permissions only.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ayudante/ganchos.h"
#include "ayudante/usuario.h"
#include "comun.h"
#include "nucleo/archivos.h"

namespace prueba {
namespace {

namespace ar = nucleo::archivos;
namespace ay = ayudante;

constexpr uid_t USUARIO = 64123;
constexpr gid_t EQUIPO = 64124;
const std::string SESION = "7";

class ComoUsuario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
    logind_ = std::make_unique<fixtures::Logind>();
    cuenta_ = std::make_unique<fixtures::CuentaPrueba>(USUARIO, EQUIPO);
    logind_->sesion(SESION, USUARIO, ":7");
    logind_->consola(SESION, USUARIO);
    ganchos_ = std::make_shared<const ay::Ganchos>(SESION, carpeta_ / "tuberia");
  }

  // A file received the way the host receives one, through the helper's hooks.
  ar::ResultadoArchivo<fs::path> recibir(const fs::path& carpeta, std::string nombre, std::string contenido) {
    const auto usuario = std::optional(ay::Ganchos::de_usuario(ganchos_));
    auto r = ar::preparar_recepcion(carpeta, nombre, contenido.size(), usuario);
    if (!r) return std::unexpected(r.error());
    ar::Transferencias t;
    ar::registrar_recepcion(t, 1, std::move(*r));
    auto escrito = ar::escribir_trozo(
        t, 1, std::span(reinterpret_cast<const std::uint8_t*>(contenido.data()), contenido.size()));
    if (!escrito || !*escrito) return std::unexpected(std::string("no se escribió"));
    auto fin = ar::terminar_recepcion(t, 1, "");
    if (!fin) return std::unexpected(std::string("sin fin"));
    return fin->resultado;
  }

  const fs::path& casa() const { return cuenta_->casa; }

  fixtures::CarpetaPrueba carpeta_{"tolva-ayudante"};
  std::unique_ptr<fixtures::Logind> logind_;
  std::unique_ptr<fixtures::CuentaPrueba> cuenta_;
  std::shared_ptr<const ay::Ganchos> ganchos_;
};

struct stat estado_de(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST_F(ComoUsuario, UnArchivoRecibidoEsDelUsuarioYNoEsEjecutable) {
  auto carpetas = ganchos_->obtener_carpeta_descargas();
  ASSERT_TRUE(carpetas);
  EXPECT_EQ(carpetas->personal, casa());
  EXPECT_EQ(carpetas->recibidos, casa() / "Downloads" / "Brena Tolva");
  // Not made until something is received.
  EXPECT_FALSE(fs::exists(casa() / "Downloads"));

  auto ruta = recibir(carpetas->recibidos, "arreglo.sh", "#!/bin/sh\necho hola\n");
  ASSERT_TRUE(ruta) << ruta.error();
  EXPECT_EQ(*ruta, carpetas->recibidos / "arreglo.sh");
  for (const fs::path& p : {casa() / "Downloads", carpetas->recibidos, *ruta}) {
    const auto st = estado_de(p);
    EXPECT_EQ(st.st_uid, USUARIO) << p;
    EXPECT_EQ(st.st_gid, USUARIO) << p;
  }
  EXPECT_EQ(estado_de(*ruta).st_mode & 0111, 0u);
}

// The user's groups come along, root's stay behind.
TEST_F(ComoUsuario, ConLosGruposDelUsuarioYNoLosDeRoot) {
  auto puede_crear = [&](const fs::path& carpeta, gid_t grupo) {
    fs::create_directory(carpeta);
    ::chown(carpeta.c_str(), 0, grupo);
    ::chmod(carpeta.c_str(), 0770);
    bool creado = false;
    EXPECT_TRUE(ganchos_->ejecutar_como_usuario([&] {
      plataforma::Descriptor d(::open((carpeta / "x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      creado = static_cast<bool>(d);
    }));
    return creado;
  };
  EXPECT_TRUE(puede_crear(carpeta_ / "del-equipo", EQUIPO));
  EXPECT_FALSE(puede_crear(carpeta_ / "de-root", 0));
  // And the thread is root again afterwards.
  plataforma::Descriptor d(::open((carpeta_ / "de-root" / "y").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_TRUE(d);
}

// A received folder that leads to a folder of root's: the user cannot write there, and so
// neither can the helper on the user's behalf.
TEST_F(ComoUsuario, UnaCarpetaQueEnlazaAUnaDeRootNoSeEscribe) {
  const fs::path de_root = carpeta_ / "de-root";
  fs::create_directory(de_root);
  ::chmod(de_root.c_str(), 0755);
  fs::create_directories(casa() / "Downloads");
  ::chown((casa() / "Downloads").c_str(), USUARIO, USUARIO);
  fs::create_directory_symlink(de_root, casa() / "Downloads" / "Brena Tolva");
  auto ruta = recibir(ganchos_->obtener_carpeta_descargas()->recibidos, "nota.txt", "hola");
  EXPECT_FALSE(ruta);
  EXPECT_TRUE(fs::is_empty(de_root));
}

TEST_F(ComoUsuario, LaCarpetaDeDescargasDeXdgLeidaComoElUsuario) {
  const fs::path config = casa() / ".config";
  fs::create_directories(config);
  ::chown(config.c_str(), USUARIO, USUARIO);
  {
    std::ofstream f(config / "user-dirs.dirs");
    f << "# escrito por xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n";
  }
  ::chown((config / "user-dirs.dirs").c_str(), USUARIO, USUARIO);
  ::chmod((config / "user-dirs.dirs").c_str(), 0600);
  EXPECT_EQ(ganchos_->obtener_carpeta_descargas()->recibidos, casa() / "Descargas" / "Brena Tolva");

  // A link to a file only root can read is not read for the user.
  const fs::path secreto = carpeta_ / "solo-root";
  {
    std::ofstream f(secreto);
    f << "XDG_DOWNLOAD_DIR=\"/etc\"\n";
  }
  ::chmod(secreto.c_str(), 0600);
  fs::remove(config / "user-dirs.dirs");
  fs::create_symlink(secreto, config / "user-dirs.dirs");
  EXPECT_EQ(ganchos_->obtener_carpeta_descargas()->recibidos, casa() / "Downloads" / "Brena Tolva");
}

TEST(Xdg, LaLineaDeDescargas) {
  const fs::path casa = "/home/ana";
  const std::vector<std::pair<std::string, std::optional<fs::path>>> casos = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"", "/home/ana/Descargas"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/Mis descargas\"  # comentario", "/home/ana/Mis descargas"},
      {"XDG_DOWNLOAD_DIR=\"/srv/descargas\"", "/srv/descargas"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/ana"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/ana"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/con \\\"comillas\\\"\"", "/home/ana/con \"comillas\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", "/home/ana/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"relativa\"", "/home/ana/a"},
      {"XDG_DOWNLOAD_DIR=\"Descargas\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Descargas", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/sin cerrar", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/a\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Escritorio\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [texto, ruta] : casos) EXPECT_EQ(ay::descargas_de_xdg(texto, casa), ruta) << texto;
}

TEST_F(ComoUsuario, SinNadieEnLaSesionNoHayCarpetaNiSeHaceNada) {
  ASSERT_TRUE(ganchos_->obtener_token_usuario());
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::optional<std::string> sesion;
  };
  const std::vector<Caso> casos = {
      {"la pantalla de entrada", [&] { logind_->sesion("8", 110, ":7", "greeter"); }, "8"},
      {"una sesión que terminó", [&] { fs::remove("/run/systemd/sessions/7"); }, SESION},
      {"un usuario sin cuenta", [&] { logind_->sesion("9", 64999, ":7"); }, "9"},
      {"ninguna sesión", [] {}, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.preparar();
    const ay::Ganchos g(c.sesion, carpeta_ / "tuberia");
    EXPECT_FALSE(g.obtener_token_usuario());
    EXPECT_FALSE(g.obtener_carpeta_descargas());
    bool corrio = false;
    EXPECT_FALSE(g.ejecutar_como_usuario([&] { corrio = true; }));
    EXPECT_FALSE(corrio);
  }
}

// An action that takes away what switching back needs: the process ends rather than go on
// with the user's identity.
TEST_F(ComoUsuario, SiNoSePuedeVolverElProcesoTermina) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ganchos_->ejecutar_como_usuario([] {
    __user_cap_header_struct cabecera{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct datos[2]{};
    ::syscall(SYS_capget, &cabecera, datos);
    datos[CAP_SETGID / 32].effective &= ~(1u << (CAP_SETGID % 32));
    ::syscall(SYS_capset, &cabecera, datos);
  }),
               "");
}

}  // namespace
}  // namespace prueba
