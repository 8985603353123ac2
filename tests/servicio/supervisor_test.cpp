// The helper supervisor, pass by pass, with the helper stand-in as a real child process and
// logind's state written for sd-login.

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>

#include "comun.h"
#include "plataforma/credencial.h"
#include "plataforma/sesiones.h"
#include "servicio/supervisor.h"

namespace prueba {
namespace {

using namespace std::chrono_literals;

const std::string CON_DESATENDIDO = "servidor=x\nidentidad=y\nclave=70617373776f7264\ncredencial=c";
const std::string SIN_DESATENDIDO = "servidor=x\nidentidad=y";
const std::string NO_SE_COMPARTE =
    "no se comparte (nadie lo pidió y no hay acceso desatendido): sin ayudante";

class Supervisor : public ConTuberia {
 protected:
  void SetUp() override {
    ConTuberia::SetUp();
    if (IsSkipped()) return;
    crear(fs::path(TOLVA_BIN) / "tolva_ayudante_prueba");
  }
  void TearDown() override {
    supervisor_.reset();
    ConTuberia::TearDown();
  }

  void crear(std::optional<fs::path> ayudante) {
    supervisor_ = std::make_unique<servicio::Supervisor>(
        supervision_, estado_, registro_, datos(), std::move(ayudante),
        std::vector<std::string>{
            fmt::format("TOLVA_CARPETA_TUBERIA={}", socket().parent_path().string()),
            fmt::format("TOLVA_PRUEBA_INFORME={}", informe().string()), "DISPLAY=:99",
            "XAUTHORITY=/tmp/del-servicio", "OTRA=queda"});
  }

  fs::path datos() const { return carpeta_ / "datos"; }
  fs::path informe() const { return carpeta_ / "informe.txt"; }

  // The supervisor's log lines; the pipe server writes its own meanwhile, as the helpers report.
  std::vector<std::string> del_supervisor() const {
    auto lineas = registro();
    std::erase_if(lineas, [](const std::string& l) { return l.starts_with("tubería: "); });
    return lineas;
  }
  // One pass, and the log lines it wrote.
  std::vector<std::string> pasada() {
    const std::size_t antes = del_supervisor().size();
    supervisor_->pasada();
    auto lineas = del_supervisor();
    return std::vector<std::string>(lineas.begin() + static_cast<long>(antes), lineas.end());
  }
  std::optional<pid_t> pid() const {
    auto a = supervisor_->ayudante();
    return a ? std::optional(a->first) : std::nullopt;
  }
  std::optional<std::string> sesion() const {
    auto a = supervisor_->ayudante();
    return a ? std::optional(a->second) : std::nullopt;
  }

  // A process of the console app that asked to share, and is still running.
  void pedir_compartir(const std::string& sesion) {
    app_ = std::make_unique<fixtures::Proceso>("sleep", std::vector<std::string>{"60"});
    supervision_.pedir_compartir(
        servicio::PedidoApp{*plataforma::ProcesoAjeno::abrir(app_->pid()), sesion});
  }
  void sin_pedido() {
    supervision_.con_pedido([](std::optional<servicio::PedidoApp>& p) { p.reset(); });
  }

  // The stand-in's lines about the process `p`.
  std::vector<std::string> informe_de(pid_t p) const {
    std::vector<std::string> r;
    std::ifstream f(informe());
    std::string l;
    const std::string marca = fmt::format(" pid={} ", p);
    while (std::getline(f, l))
      if (l.find(marca) != std::string::npos) r.push_back(l);
    return r;
  }
  // The stand-in's first request (ANFITRION) got "ok": its pid was known before it ran.
  bool informo(pid_t p) const {
    return fixtures::esperar_que([&] {
      auto lineas = informe_de(p);
      return lineas.size() >= 2 && lineas[1].starts_with("pedido ") &&
             lineas[1].ends_with(" respuesta=6f6b");
    });
  }
  // Kills the helper as a crash would, and waits until its end shows.
  void estrellar() {
    const pid_t p = *pid();
    ::kill(p, SIGKILL);
    ASSERT_TRUE(fixtures::esperar_que([&] {
      std::ifstream f(fmt::format("/proc/{}/stat", p));
      std::string s;
      std::getline(f, s);
      return s.find(") Z ") != std::string::npos;
    }));
  }

  std::unique_ptr<servicio::Supervisor> supervisor_;
  std::unique_ptr<fixtures::Proceso> app_;
};

TEST_F(Supervisor, LaTablaDeDecisiones) {
  enum class Hecho { Nada, Arranca, Reemplaza, Quita };
  struct Caso {
    bool sostenido, termino, querido, renovar, en_otra;
    Hecho hecho;
  };
  const std::vector<Caso> casos = {
      {false, false, false, false, false, Hecho::Nada},
      {false, false, false, true, false, Hecho::Nada},
      {false, false, true, false, false, Hecho::Arranca},
      {false, false, true, true, false, Hecho::Arranca},
      {true, true, true, false, false, Hecho::Reemplaza},
      {true, true, true, false, true, Hecho::Reemplaza},
      {true, true, false, false, false, Hecho::Quita},
      {true, true, false, true, true, Hecho::Quita},
      {true, false, false, false, false, Hecho::Quita},
      {true, false, false, true, false, Hecho::Quita},
      {true, false, false, false, true, Hecho::Quita},
      {true, false, true, true, false, Hecho::Reemplaza},
      {true, false, true, true, true, Hecho::Reemplaza},
      {true, false, true, false, true, Hecho::Reemplaza},
      {true, false, true, false, false, Hecho::Nada},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(fmt::format("sostenido={} terminó={} querido={} renovar={} en otra sesión={}",
                             c.sostenido, c.termino, c.querido, c.renovar, c.en_otra));
    logind_->consola(CONSOLA, USUARIO);
    sin_pedido();
    supervision_.renovar.store(false);
    if (c.sostenido) {
      pedir_compartir(CONSOLA);
      pasada();
      ASSERT_TRUE(pid());
      ASSERT_TRUE(informo(*pid()));
    } else if (pid()) {
      sin_pedido();
      pasada();
      ASSERT_FALSE(pid());
    }
    const auto antes = pid();
    if (c.termino) estrellar();
    const std::string s = c.en_otra ? OTRA_SESION : CONSOLA;
    if (c.en_otra) logind_->consola(OTRA_SESION, USUARIO);
    sin_pedido();
    if (c.querido) pedir_compartir(s);
    supervision_.renovar.store(c.renovar);

    const auto lineas = pasada();
    const std::string abierto = fmt::format("ayudante abierto en la sesión {}", s);
    switch (c.hecho) {
      case Hecho::Nada:
        EXPECT_EQ(pid(), antes);
        EXPECT_TRUE(lineas.empty()) << lineas.front();
        break;
      case Hecho::Arranca:
      case Hecho::Reemplaza:
        ASSERT_TRUE(pid());
        EXPECT_NE(pid(), antes);
        EXPECT_EQ(sesion(), s);
        EXPECT_EQ(lineas, std::vector<std::string>{abierto});
        EXPECT_EQ(supervision_.pid_ayudante.load(), *pid());
        EXPECT_TRUE(informo(*pid()));
        break;
      case Hecho::Quita:
        EXPECT_EQ(pid(), std::nullopt);
        EXPECT_EQ(lineas, std::vector<std::string>{NO_SE_COMPARTE});
        EXPECT_EQ(supervision_.pid_ayudante.load(), 0);
        break;
    }
    // A helper that was let go is reaped, and its number is free.
    if (antes && pid() != antes) {
      EXPECT_NE(::kill(*antes, 0), 0);
    }
  }
}

TEST_F(Supervisor, SinNadieEnLaConsolaNoHayAyudante) {
  pedir_compartir(CONSOLA);
  pasada();
  ASSERT_TRUE(pid());
  logind_->consola(std::nullopt);
  EXPECT_EQ(pasada(), std::vector<std::string>{"no hay nadie frente al equipo: sin ayudante"});
  EXPECT_EQ(pid(), std::nullopt);
  EXPECT_TRUE(pasada().empty());
}

TEST_F(Supervisor, ElAyudanteArrancaEnLaSesionConSuPantalla) {
  const fs::path xauth = carpeta_ / "Xauthority";
  std::ofstream(xauth) << "cookie";
  ::chown(xauth.c_str(), USUARIO, USUARIO);
  fixtures::Proceso de_la_sesion(
      "setpriv", {"--reuid=1000", "--regid=1000", "--clear-groups", "sleep", "30"},
      {"XAUTHORITY=" + xauth.string(), "DISPLAY=:7"});
  ASSERT_TRUE(fixtures::esperar_que([&] {
    std::ifstream f(fmt::format("/proc/{}/comm", de_la_sesion.pid()));
    std::string c;
    return std::getline(f, c) && c == "sleep";
  }));
  logind_->poner_en_sesion(de_la_sesion.pid(), CONSOLA, USUARIO);

  pedir_compartir(CONSOLA);
  pasada();
  ASSERT_TRUE(pid());
  ASSERT_TRUE(informo(*pid()));
  const auto lineas = informe_de(*pid());
  // The service's own DISPLAY and XAUTHORITY give way to the session's.
  EXPECT_EQ(lineas[0], fmt::format("arranque pid={} args=--servicio --sesion 7 display=:7 "
                                   "xauthority={} xdg=",
                                   *pid(), xauth.string()));
}

TEST_F(Supervisor, LaAppQueSeCierraDejaDePedir) {
  pedir_compartir(CONSOLA);
  pasada();
  ASSERT_TRUE(pid());
  app_->matar();
  EXPECT_EQ(pasada(), (std::vector<std::string>{"la app que pidió compartir se cerró", NO_SE_COMPARTE}));
  EXPECT_EQ(pid(), std::nullopt);
  EXPECT_TRUE(supervision_.con_pedido([](auto& p) { return !p.has_value(); }));
}

TEST_F(Supervisor, ConAccesoDesatendidoSeComparteSiempre) {
  ASSERT_TRUE(plataforma::guardar_credencial(datos(), CON_DESATENDIDO));
  supervisor_->empezar();
  EXPECT_EQ(del_supervisor(), std::vector<std::string>{"con el acceso desatendido: se comparte siempre"});
  EXPECT_EQ(pasada(), std::vector<std::string>{"ayudante abierto en la sesión 7"});

  // The request of an app that ended is not looked at while unattended access is on.
  pedir_compartir(CONSOLA);
  app_->matar();
  EXPECT_TRUE(pasada().empty());
  ASSERT_TRUE(plataforma::guardar_credencial(datos(), SIN_DESATENDIDO));
  supervision_.renovar.store(true);
  EXPECT_EQ(pasada(), (std::vector<std::string>{
                          "sin el acceso desatendido: se comparte cuando la app lo pide",
                          "la app que pidió compartir se cerró", NO_SE_COMPARTE}));
  EXPECT_EQ(pid(), std::nullopt);
  // A renew with nothing wanting a helper logs the policy and nothing else.
  supervision_.renovar.store(true);
  EXPECT_EQ(pasada(), std::vector<std::string>{
                          "sin el acceso desatendido: se comparte cuando la app lo pide"});
}

TEST_F(Supervisor, UnAyudanteQueNoSePuedeAbrirSeReintentaCadaPasada) {
  crear(carpeta_ / "tolva-ayudante");
  pedir_compartir(CONSOLA);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pasada(), std::vector<std::string>{"no se abrió el ayudante (error 2)"});
    EXPECT_EQ(supervision_.pid_ayudante.load(), 0);
  }
  crear(std::nullopt);
  EXPECT_EQ(pasada(), std::vector<std::string>{"no se encontró tolva-ayudante junto al servicio"});
}

TEST_F(Supervisor, PararTerminaAlAyudante) {
  pedir_compartir(CONSOLA);
  pasada();
  ASSERT_TRUE(pid());
  const pid_t p = *pid();
  const std::size_t antes = del_supervisor().size();
  supervisor_->terminar();
  EXPECT_EQ(del_supervisor().size(), antes + 1);
  EXPECT_EQ(del_supervisor().back(), "servicio: parando");
  EXPECT_NE(::kill(p, 0), 0);
  EXPECT_EQ(supervision_.pid_ayudante.load(), 0);
}

TEST_F(Supervisor, UnaParadaAntesDeLaPrimeraPasadaNoAbreNada) {
  pedir_compartir(CONSOLA);
  supervision_.parar.store(true);
  supervisor_->supervisar(60s);
  EXPECT_EQ(del_supervisor(), std::vector<std::string>{"servicio: parando"});
  EXPECT_EQ(pid(), std::nullopt);
}

// The loop itself, with a wait between passes far longer than the test: only wake-ups move it.
TEST_F(Supervisor, LasPasadasSeDespiertanAlPedirloYAlCambiarLaSesion) {
  plataforma::VigiaSesiones vigia([&] { supervision_.despertar(); });
  std::thread hilo([&] { supervisor_->supervisar(60s); });
  auto esperar_linea = [&](const std::string& texto) {
    return fixtures::esperar_que([&] {
      auto l = registro();
      return std::find(l.begin(), l.end(), texto) != l.end();
    });
  };
  auto app = app_de_consola();
  EXPECT_EQ(app->pedir("COMPARTIR"), "ok");
  EXPECT_TRUE(esperar_linea("ayudante abierto en la sesión 7"));
  // A switch of user at the console: the helper follows the new session (whose app asked).
  supervision_.con_pedido([&](std::optional<servicio::PedidoApp>& p) { p->sesion = OTRA_SESION; });
  logind_->consola(OTRA_SESION, USUARIO);
  EXPECT_TRUE(esperar_linea("ayudante abierto en la sesión 8"));
  supervision_.parar.store(true);
  supervision_.despertar();
  hilo.join();
  EXPECT_EQ(del_supervisor().back(), "servicio: parando");
  EXPECT_EQ(pid(), std::nullopt);
}

}  // namespace
}  // namespace prueba
