// What the commands hand to the desktop: pages for the browser, received files for the file
// manager (over a private session bus), the elevated relaunch, programs started without a
// shell.

#include "tests/comandos/comun.h"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <future>

#include "tests/fixtures/bus_sesion.h"

namespace {

using namespace prueba;

TEST(Paginas, SoloLasDelSitio) {
  const std::optional<std::string> propio = "wss://cuentas.ejemplo.net/";
  const std::optional<std::string> sin_cuentas = "ws://127.0.0.1:47801";
  struct Caso {
    std::string pagina;
    std::optional<std::string> servidor;
    std::optional<std::string> direccion;
  };
  const std::vector<Caso> casos = {
      {"ayuda", propio, "https://tolva.tesvar.com/ayuda"},
      {"ayuda/ayudar", std::nullopt, "https://tolva.tesvar.com/ayuda/ayudar"},
      {"ayuda/ayudar#en-la-sesion", sin_cuentas, "https://tolva.tesvar.com/ayuda/ayudar#en-la-sesion"},
      {"ayuda/pedir-ayuda#administrador", propio, "https://tolva.tesvar.com/ayuda/pedir-ayuda#administrador"},
      {"ayuda#x1", propio, "https://tolva.tesvar.com/ayuda#x1"},
      {"ayuda/", propio, std::nullopt},
      {"ayuda/Ayudar", propio, std::nullopt},
      {"ayuda/a/b", propio, std::nullopt},
      {"ayudar", propio, std::nullopt},
      {"ayuda/ayudar#", propio, std::nullopt},
      {"ayuda/ayudar#en la sesion", propio, std::nullopt},
      {"ayuda#a#b", propio, std::nullopt},
      {"ayud", propio, std::nullopt},
      {"cuenta", propio, "https://cuentas.ejemplo.net/cuenta"},
      {"cuenta/seguridad", propio, "https://cuentas.ejemplo.net/cuenta/seguridad"},
      {"cuenta/clave", propio, "https://cuentas.ejemplo.net/cuenta/clave"},
      {"terminos", propio, "https://cuentas.ejemplo.net/terminos"},
      {"privacidad", propio, "https://cuentas.ejemplo.net/privacidad"},
      {"cuenta#seguridad", propio, std::nullopt},
      {"cuenta/otra", propio, std::nullopt},
      {"cuenta/clave", std::nullopt, std::nullopt},
      {"cuenta/clave", sin_cuentas, std::nullopt},
      // A configured server text that would not make an address stays unopened.
      {"cuenta", std::string("mal servidor"), std::nullopt},
      {"https://otro.sitio/", propio, std::nullopt},
      {"", propio, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(co::direccion_de_pagina(c.pagina, c.servidor), c.direccion) << c.pagina << " " << c.servidor.value_or("-");
  }
}

TEST(Paginas, ElNavegadorRecibeLaDireccionComoUnSoloArgumento) {
  Banco b;
  b.estado.servidor.poner("wss://cuentas.ejemplo.net");
  for (auto p : {"cuenta#x", "ayuda/", "javascript:alert(1)"}) EXPECT_EQ(b.invocar("abrir_pagina", {{"pagina", p}}).valor, nullptr);
  EXPECT_EQ(b.invocar("abrir_pagina", {{"pagina", "cuenta/seguridad"}}).valor, nullptr);
  ASSERT_TRUE(hasta_que([&] { return !b.aperturas().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.aperturas(), (std::vector<std::vector<std::string>>{{"https://cuentas.ejemplo.net/cuenta/seguridad"}}));
}

TEST(Sistema, UnProgramaSinShellRecibeCadaArgumentoTalCual) {
  Banco b;
  const std::vector<std::string> argumentos = {"uno dos", "'$(touch x)'", "", "ñ;|&"};
  ASSERT_TRUE(co::lanzar_suelto(b.opciones_sistema().abridor, argumentos));
  ASSERT_TRUE(hasta_que([&] { return !b.aperturas().empty(); }));
  EXPECT_EQ(b.aperturas(), std::vector<std::vector<std::string>>{argumentos});
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  EXPECT_FALSE(co::lanzar_suelto("tolva-programa-que-no-existe", {}));
  EXPECT_FALSE(co::lanzar_suelto((b.carpeta.ruta / "nada").native(), {}));
}

// org.freedesktop.FileManager1 on the test's own bus, as a file manager offers it: every
// call is kept. No real file manager can run here.
class GestorPrueba {
 public:
  explicit GestorPrueba(const std::string& direccion) {
    std::promise<bool> listo;
    auto f = listo.get_future();
    hilo_ = std::thread([this, direccion, &listo] { servir(direccion, listo); });
    EXPECT_TRUE(f.get());
  }
  ~GestorPrueba() {
    fin_ = true;
    hilo_.join();
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> llamadas() {
    std::lock_guard l(m_);
    return llamadas_;
  }

 private:
  static int atender(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto* g = static_cast<GestorPrueba*>(datos);
    std::vector<std::string> uris;
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return -EINVAL;
    const char* s = nullptr;
    while (sd_bus_message_read(m, "s", &s) > 0) uris.emplace_back(s);
    sd_bus_message_exit_container(m);
    {
      std::lock_guard l(g->m_);
      g->llamadas_.emplace_back(sd_bus_message_get_member(m), std::move(uris));
    }
    return sd_bus_reply_method_return(m, "");
  }
  void servir(const std::string& direccion, std::promise<bool>& listo) {
    static const sd_bus_vtable tabla[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", &GestorPrueba::atender, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ShowFolders", "ass", "", &GestorPrueba::atender, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_bus_slot* ranura = nullptr;
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, direccion.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &ranura, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                       tabla, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0) >= 0;
    listo.set_value(ok);
    while (ok && !fin_) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus, 50000);
    }
    sd_bus_slot_unref(ranura);
    sd_bus_flush_close_unref(bus);
  }

  std::thread hilo_;
  std::atomic<bool> fin_{false};
  std::mutex m_;
  std::vector<std::pair<std::string, std::vector<std::string>>> llamadas_;
};

TEST(MostrarArchivo, SoloLoRecibidoYNuncaAbierto) {
  fixtures::BusSesion bus;
  GestorPrueba gestor(bus.direccion());
  Banco b;
  co::OpcionesSistema o = b.opciones_sistema();
  o.bus = bus.direccion();
  co::SistemaLinux con_gestor(o);
  co::Contexto c{b.app, b.estado, con_gestor, b.visor, b.tareas, {}, Banco::tiempos()};
  auto mostrar = [&](Json ruta) {
    co::invocar(c, {"mostrar_archivo", {{"ruta", ruta}}, co::Respuesta("mostrar_archivo", [](bool ok, std::string j) {
                      EXPECT_TRUE(ok);
                      EXPECT_EQ(j, "null");
                    })});
  };
  auto esperar = [&](std::size_t n) { return hasta_que([&] { return gestor.llamadas().size() >= n; }); };

  // Before anything arrived the folder does not exist: its parent, the Downloads folder.
  fs::create_directories(b.descargas);
  mostrar(nullptr);
  ASSERT_TRUE(esperar(1));
  fs::create_directories(b.recibidos / "sub");
  std::ofstream(b.recibidos / "a b.txt") << "x";
  std::ofstream(b.carpeta.ruta / "secreto.txt") << "x";
  fs::create_symlink(b.carpeta.ruta / "secreto.txt", b.recibidos / "enlace.txt");
  // Paths that are not something received are left alone.
  for (Json fuera : {Json((b.carpeta.ruta / "secreto.txt").native()), Json((b.recibidos / ".." / "secreto.txt").native()),
                     Json((b.recibidos / "enlace.txt").native()), Json("Brena Tolva/a b.txt"), Json("/"),
                     Json((b.descargas).native())}) {
    mostrar(fuera);
  }
  mostrar(Json());  // absent
  mostrar((b.recibidos / "a b.txt").native());
  mostrar((b.recibidos / "sub").native());
  mostrar((b.recibidos / "ya-no-está.txt").native());
  ASSERT_TRUE(esperar(5));
  std::this_thread::sleep_for(100ms);
  const std::string r = co::uri_de_archivo(fs::weakly_canonical(b.recibidos));
  auto llamadas = gestor.llamadas();
  std::sort(llamadas.begin() + 1, llamadas.end());
  EXPECT_EQ(llamadas, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                          {"ShowFolders", {co::uri_de_archivo(fs::weakly_canonical(b.descargas))}},
                          {"ShowFolders", {r}},
                          {"ShowFolders", {r}},
                          {"ShowFolders", {r + "/sub"}},
                          {"ShowItems", {r + "/a%20b.txt"}},
                      }));
  // Nothing was handed to the opener: a file manager answered every time.
  EXPECT_TRUE(b.aperturas().empty());
}

TEST(MostrarArchivo, SinGestorSoloSeAbreLaCarpeta) {
  Banco b;  // its bus does not exist
  fs::create_directories(b.recibidos);
  std::ofstream(b.recibidos / "informe.sh") << "#!/bin/sh\ntouch abierto\n";
  ::chmod((b.recibidos / "informe.sh").c_str(), 0755);
  EXPECT_EQ(b.invocar("mostrar_archivo", {{"ruta", (b.recibidos / "informe.sh").native()}}).valor, nullptr);
  ASSERT_TRUE(hasta_que([&] { return !b.aperturas().empty(); }));
  EXPECT_EQ(b.aperturas(), (std::vector<std::vector<std::string>>{{fs::weakly_canonical(b.recibidos).native()}}));
  EXPECT_FALSE(fs::exists(b.recibidos / "abierto"));
}

// The relaunch as administrator with a stand-in for the permission prompt (no prompt can be
// answered here): exit 126 is a refusal, exec of its arguments is consent.
struct Relanzar : Banco {
  fs::path relanzado_args = carpeta.ruta / "relanzado.args";
  // The program's "own file": a script that notes its pid and arguments, then waits.
  fs::path relanzado = guion(carpeta.ruta, "brena-tolva",
                             fmt::format("echo $$ > '{0}.pid'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{0}'; "
                                         "while :; do sleep 0.1; done",
                                         relanzado_args.native()));
  struct SistemaPropio : co::SistemaLinux {
    using co::SistemaLinux::SistemaLinux;
    std::optional<fs::path> propio;
    std::expected<fs::path, std::string> programa_propio() override {
      if (!propio) return std::unexpected(std::string("no hay /proc"));
      return *propio;
    }
  };
  std::optional<SistemaPropio> s;
  std::optional<co::Contexto> c2;
  void con_elevador(const std::string& cuerpo) {
    auto o = opciones_sistema();
    o.elevador = guion(carpeta.ruta, "elevar2", cuerpo).native();
    c2.reset();
    s.emplace(o);
    s->propio = relanzado;
    c2.emplace(co::Contexto{app, estado, *s, visor, tareas, {}, tiempos()});
  }
  Contestacion pedir() { return invocar_en(*c2, "abrir_como_administrador"); }
  void hospedar() {
    auto h = nucleo::anfitrion::crear_anfitrion(nucleo::anfitrion::crear_configuracion(), "123456", tiempos_host());
    ASSERT_TRUE(h);
    host = *h;
    estado.anfitrion.poner(app::ManejoAnfitrion(host, {}));
  }
  std::shared_ptr<nucleo::anfitrion::Anfitrion> host;
};

TEST(Relanzar, ConPermisoSeAbreElevadoYEstaSeCierra) {
  Relanzar r;
  r.hospedar();
  r.con_elevador("sleep 0.2; exec \"$@\"");
  auto c = r.pedir();
  EXPECT_TRUE(c.ok) << c.valor;
  EXPECT_EQ(c.valor, nullptr);
  ASSERT_TRUE(hasta_que([&] { return fs::exists(r.relanzado_args); }));
  std::ifstream pid_f(r.relanzado_args.native() + ".pid");
  pid_t pid = 0;
  pid_f >> pid;
  ASSERT_TRUE(hasta_que([&] {
    std::ifstream f(r.relanzado_args);
    std::string t((std::istreambuf_iterator<char>(f)), {});
    return t.ends_with("--compartir\n");
  }));
  std::ifstream f(r.relanzado_args);
  std::vector<std::string> args;
  for (std::string l; std::getline(f, l);) args.push_back(l);
  EXPECT_EQ(args, (std::vector<std::string>{"--tras", std::to_string(::getpid()), "--compartir"}));
  // The old instance stops hosting and ends with status 0.
  EXPECT_FALSE(r.estado.anfitrion.bloquear()->has_value());
  EXPECT_TRUE(r.host->detenido.load());
  EXPECT_EQ(r.app.salidas, std::vector<int>{0});
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Relanzar, SinPermisoOConUnFalloSigueComoEstaba) {
  Relanzar r;
  r.hospedar();
  struct Caso {
    std::string elevador;
    std::string error;
  };
  const std::vector<Caso> casos = {
      {"exit 126", std::string(co::texto::ADMIN_NEGADO)},
      {"exit 127", fmt::format(fmt::runtime(co::texto::ADMIN_ERROR), 127)},
      {"kill -9 $$", fmt::format(fmt::runtime(co::texto::ADMIN_ERROR), 137)},
  };
  for (const auto& caso : casos) {
    r.con_elevador(caso.elevador);
    auto c = r.pedir();
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.valor, caso.error) << caso.elevador;
  }
  r.s->propio.reset();
  auto c = r.pedir();
  EXPECT_EQ(c.valor, fmt::format(fmt::runtime(co::texto::SIN_PROGRAMA), "no hay /proc"));
  // Still hosting, still running.
  EXPECT_TRUE(r.estado.anfitrion.bloquear()->has_value());
  EXPECT_FALSE(r.host->detenido.load());
  EXPECT_TRUE(r.app.salidas.empty());
  EXPECT_FALSE(fs::exists(r.relanzado_args));
}

}  // namespace
