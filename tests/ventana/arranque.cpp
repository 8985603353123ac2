// The shell's parts that need no window: the command line, the wait for an earlier
// instance, the page's table, the exit handler, the start-at-sign-in entry.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "app/despacho/sistema.h"
#include "app/estado.h"
#include "app/ventana/pagina.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/servicio_prueba.h"
#include "tests/ventana/comun.h"

namespace {

using namespace prueba;
namespace av = app::ventana;

TEST(Arranque, LaEsperaTras) {
  using A = std::vector<std::string>;
  struct Caso {
    A argumentos;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Caso> casos = {
      {{"brena-tolva", "--tras", "1234"}, 1234},
      {{"brena-tolva", "--tras", "+1234"}, 1234},
      {{"brena-tolva", "--compartir", "--tras", "0042", "--al-iniciar"}, 42},
      {{"brena-tolva", "--tras", "4294967295"}, 4294967295u},
      {{"brena-tolva", "--tras", "4294967296"}, std::nullopt},
      {{"brena-tolva", "--tras", "99999999999999999999"}, std::nullopt},
      {{"brena-tolva", "--tras", "-5"}, std::nullopt},
      {{"brena-tolva", "--tras", "+"}, std::nullopt},
      {{"brena-tolva", "--tras", "-"}, std::nullopt},
      {{"brena-tolva", "--tras", ""}, std::nullopt},
      {{"brena-tolva", "--tras", "12a4"}, std::nullopt},
      {{"brena-tolva", "--tras", " 12"}, std::nullopt},
      {{"brena-tolva", "--tras", "١٢"}, std::nullopt},
      {{"brena-tolva", "--tras"}, std::nullopt},
      {{"brena-tolva", "--tras=5"}, std::nullopt},
      {{"brena-tolva", "--TRAS", "5"}, std::nullopt},
      // Only the value after the first flag counts, even when it is no number.
      {{"brena-tolva", "--tras", "7", "--tras", "8"}, 7},
      {{"brena-tolva", "--tras", "x", "--tras", "8"}, std::nullopt},
      {{"--tras", "9"}, 9},
      {{}, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(av::leer_tras(c.argumentos), c.pid) << fmt::format("{}", fmt::join(c.argumentos, " | "));
  }
}

TEST(Arranque, LasBanderasDeInicio) {
  const std::vector<std::string> a = {"/usr/bin/brena-tolva", "--tras", "5", "--al-iniciar", "x", "--al-iniciar"};
  EXPECT_TRUE(av::tiene_bandera(a, "--al-iniciar"));
  EXPECT_FALSE(av::tiene_bandera(a, "--compartir"));
  for (std::string otra : {"--compartir=1", "--Compartir", " --compartir", "-compartir", "--compartirr"}) {
    EXPECT_FALSE(av::tiene_bandera({"p", otra}, "--compartir")) << otra;
  }
  EXPECT_TRUE(av::tiene_bandera({"p", "a", "--compartir"}, "--compartir"));
}

// The earlier instance is waited for while it runs, and no longer than the limit.
TEST(Arranque, EsperaAlQueTerminaYNoMasDelLimite) {
  using Reloj = std::chrono::steady_clock;
  {
    fixtures::Proceso p("sh", {"-c", "sleep 0.3"});
    const auto t0 = Reloj::now();
    EXPECT_TRUE(av::esperar_fin_de(static_cast<std::uint32_t>(p.pid()), 10000ms));
    const auto t = Reloj::now() - t0;
    EXPECT_GE(t, 250ms);
    EXPECT_LT(t, 8000ms);  // it ended: far from the limit
  }
  {
    fixtures::Proceso p("sleep", {"30"});
    EXPECT_FALSE(av::esperar_fin_de(static_cast<std::uint32_t>(p.pid()), 200ms));
  }
  // A process that does not exist, or a pid no process can have: no wait.
  pid_t hijo = ::fork();
  if (hijo == 0) ::_exit(0);
  ::waitpid(hijo, nullptr, 0);
  for (std::uint32_t pid : {static_cast<std::uint32_t>(hijo), 0u, 4294967295u}) {
    const auto t0 = Reloj::now();
    EXPECT_FALSE(av::esperar_fin_de(pid, 10000ms)) << pid;
    EXPECT_LT(Reloj::now() - t0, 5000ms) << pid;
  }
}

TEST(Pagina, CadaArchivoDeLaPaginaEstaTalCual) {
  const fs::path dist = TOLVA_PAGINA_DIST;
  std::size_t archivos = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++archivos;
    const std::string ruta = "/" + fs::relative(e.path(), dist).generic_string();
    std::ifstream f(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    auto hallado = av::buscar_archivo(ruta);
    ASSERT_TRUE(hallado) << ruta;
    EXPECT_EQ(*hallado, bytes) << ruta;
  }
  EXPECT_EQ(av::CANTIDAD_ARCHIVOS_PAGINA, archivos);
  EXPECT_TRUE(av::buscar_archivo("/index.html"));
  for (std::string fuera : {"index.html", "/", "", "/INDEX.HTML", "/index.html?x=1", "/../index.html", "/assets"}) {
    EXPECT_FALSE(av::buscar_archivo(fuera)) << fuera;
  }
  EXPECT_EQ(av::tipo_de_contenido("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(av::tipo_de_contenido("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(av::tipo_de_contenido("/assets/inter-latin-400-normal-x.woff2"), "font/woff2");
  EXPECT_EQ(av::tipo_de_contenido("/assets/inter-latin-400-normal-x.woff"), "font/woff");
}

TEST(Pagina, SoloLasDireccionesPropias) {
  for (std::string si : {"tolva://app/index.html", "tolva://app/", "tolva://app/assets/x.js?y#z"}) {
    EXPECT_TRUE(av::es_propia(si)) << si;
  }
  for (std::string no : {"tolva://app", "tolva://app.otro/index.html", "tolva://otro/index.html", "https://app/",
                         "http://127.0.0.1/", "about:blank", "file:///index.html", "tolva:app/index.html", ""}) {
    EXPECT_FALSE(av::es_propia(no)) << no;
  }
}

// The exit handler against a stand-in of the service's socket that answers "ok" to all.
TEST(Salida, PararSoloAlFinalYUnaVez) {
  if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  using E = av::EventoCiclo;
  fixtures::CarpetaPrueba carpeta("tolva-salida");
  int n = 0;
  // A state whose client asks the stand-in at `socket`.
  auto estado = [&](const fs::path& socket) {
    app::OpcionesEstado o;
    app::TiemposServicio t;
    t.espera = 500ms;
    o.servicio = app::ClienteServicio(socket, t);
    return std::make_unique<app::Estado>(carpeta / "ajustes.json", app::ajustes_nuevos(), "000000", false, false,
                                         std::move(o));
  };
  struct Caso {
    bool por_servicio;
    std::vector<E> eventos;
    std::size_t parar;
  };
  const std::vector<Caso> casos = {
      {true, {E::Listo, E::PedidoDeSalida, E::Salida}, 1},
      {true, {E::Listo, E::Salida, E::Salida}, 1},
      {true, {E::Listo, E::PedidoDeSalida}, 0},  // an exit that did not happen
      {false, {E::Listo, E::PedidoDeSalida, E::Salida}, 0},
  };
  for (const auto& c : casos) {
    const fs::path socket = carpeta / fmt::format("tuberia-{}", n++);
    std::vector<std::string> pedidos;
    {
      fixtures::ServicioGuionado servicio(socket, {"ok", "ok"});
      auto e = estado(socket);
      e->por_servicio.poner(c.por_servicio);
      av::AtenderSalida salida;
      for (auto ev : c.eventos) salida(ev, *e);
      pedidos = servicio.pedidos();
    }
    EXPECT_EQ(pedidos, std::vector<std::string>(c.parar, "PARAR"));
  }
  // The flag is read at the exit, not before: a share withdrawn on the way sends nothing.
  const fs::path socket = carpeta / "tuberia-retirada";
  fixtures::ServicioGuionado servicio(socket, {"ok"});
  auto e = estado(socket);
  e->por_servicio.poner(true);
  av::AtenderSalida salida;
  salida(E::Listo, *e);
  e->por_servicio.poner(false);
  salida(E::Salida, *e);
  EXPECT_TRUE(servicio.pedidos().empty());
  // No service at all: the exit goes on.
  auto sin = estado(carpeta / "no-hay");
  sin->por_servicio.poner(true);
  av::AtenderSalida otra;
  otra(E::Salida, *sin);
}

// The entry as the desktop reads it: GLib's own key-file and Exec rules.
TEST(InicioSesion, LaEntradaArrancaEsteProgramaConSuArgumento) {
  std::string plantilla = (fs::temp_directory_path() / "tolva-inicio-XXXXXX").native();
  ASSERT_TRUE(::mkdtemp(plantilla.data()));
  const fs::path carpeta = plantilla;
  for (std::string programa : {"/opt/brena tolva/brena-tolva", "/usr/bin/brena-tolva", R"(/a/"comillas" $HOME `x` \b/100%)"}) {
    SCOPED_TRACE(programa);
    app::despacho::InicioSesion inicio(carpeta / "autostart" / "brena-tolva.desktop", programa);
    EXPECT_FALSE(inicio.activo());
    ASSERT_TRUE(inicio.activar());
    EXPECT_TRUE(inicio.activo());
    GKeyFile* k = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(k, inicio.entrada().c_str(), G_KEY_FILE_NONE, nullptr));
    char* nombre = g_key_file_get_string(k, "Desktop Entry", "Name", nullptr);
    char* exec = g_key_file_get_string(k, "Desktop Entry", "Exec", nullptr);
    char* tipo = g_key_file_get_string(k, "Desktop Entry", "Type", nullptr);
    ASSERT_TRUE(nombre && exec && tipo);
    EXPECT_STREQ(nombre, "Brena Tolva");
    EXPECT_STREQ(tipo, "Application");
    // Field codes: "%%" stands for one '%'.
    std::string linea = exec;
    for (std::size_t i = 0; (i = linea.find("%%", i)) != std::string::npos; ++i) linea.replace(i, 2, "%");
    gint n = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(linea.c_str(), &n, &argv, nullptr)) << exec;
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(argv[0]), programa);
    EXPECT_STREQ(argv[1], "--al-iniciar");
    g_strfreev(argv);
    g_free(nombre);
    g_free(exec);
    g_free(tipo);
    g_key_file_free(k);
    ASSERT_TRUE(inicio.desactivar());
    EXPECT_FALSE(inicio.activo());
    EXPECT_TRUE(inicio.desactivar());  // already gone: no failure
  }
  fs::remove_all(carpeta);
}

}  // namespace
