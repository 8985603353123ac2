// tolva_servicio itself: in the foreground with the helper stand-in, as systemd's notify
// service, outside any service manager, and its unit file.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <regex>

#include "comun.h"
#include "plataforma/credencial.h"

namespace prueba {
namespace {

using namespace std::chrono_literals;
using fixtures::ClienteComo;
using fixtures::ServicioPrimerPlano;

const std::string NO_SE_COMPARTE =
    "no se comparte (nadie lo pidió y no hay acceso desatendido): sin ayudante";

class Programa : public ConLogind {
 protected:
  // The pid in each "arranque" line of the stand-in, in order.
  static std::vector<pid_t> arranques(const ServicioPrimerPlano& s) {
    std::vector<pid_t> r;
    for (const auto& l : s.lineas_del_informe())
      if (l.starts_with("arranque pid=")) r.push_back(std::stoi(l.substr(13)));
    return r;
  }
  static bool espera_arranques(const ServicioPrimerPlano& s, std::size_t n) {
    return fixtures::esperar_que([&] { return arranques(s).size() >= n; });
  }
  static bool vive(pid_t p) { return ::kill(p, 0) == 0; }
  // The last line that is not the pipe server's: a helper's request queued before the stop
  // may still be answered (and refused) after it.
  static std::string ultima_sin_tuberia(const ServicioPrimerPlano& s) {
    auto l = s.lineas_del_registro();
    std::erase_if(l, [](const std::string& x) { return x.starts_with("tubería: "); });
    return l.empty() ? std::string() : l.back();
  }
};

// Everything the service does, end to end over its real socket, with the helper stand-in.
TEST_F(Programa, EnPrimerPlanoArrancaVigilaYReemplazaAlAyudante) {
  fixtures::LogindEnBus bus;
  const fs::path guion = carpeta_ / "guion";
  {
    std::ofstream f(guion);
    for (const char* p : {"AVISO conectado\tAna\t10.0.0.2", "AVISO codigoNuevo\t111222", "SAS",
                          "ESTADO"})
      f << fixtures::a_hex(p) << "\n";
  }
  ServicioPrimerPlano s({.ayudante = {},
                         .entorno = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.direccion(),
                                     "TOLVA_PRUEBA_GUION=" + guion.string()}});
  ASSERT_TRUE(s.esperar_linea("servicio 0.15.0: en marcha"));

  ClienteComo app(s.socket(), USUARIO, USUARIO);
  logind_->poner_en_sesion(app.pid(), CONSOLA, USUARIO);
  ClienteComo otro(s.socket(), OTRO_USUARIO, OTRO_USUARIO);
  EXPECT_EQ(app.pedir("ESTADO"), ESTADO_VACIO);
  EXPECT_EQ(otro.pedir("ESTADO"), "no");
  EXPECT_EQ(otro.pedir("ANFITRION codigo=1"), "no");

  // The machine's configuration turns unattended access on: a helper in the console session.
  const std::string texto = "servidor=x\nidentidad=y\nclave=70617373776f7264\ncredencial=c";
  ASSERT_EQ(app.pedir("CREDENCIAL " + texto), "ok");
  EXPECT_EQ(plataforma::leer_credencial(s.datos()), texto);
  auto i = s.esperar_linea("con el acceso desatendido: se comparte siempre");
  ASSERT_TRUE(i);
  ASSERT_TRUE(s.esperar_linea("ayudante abierto en la sesión 7", *i));
  ASSERT_TRUE(espera_arranques(s, 1));
  const pid_t primero = arranques(s)[0];
  ASSERT_TRUE(s.esperar_informe([&](const std::string& l) {
    return l.starts_with(fmt::format("pedido pid={} ", primero)) &&
           l.find(fixtures::a_hex("ESTADO")) != std::string::npos;
  }));
  const auto informe = s.lineas_del_informe();
  EXPECT_EQ(informe[0].substr(0, informe[0].find(" xauthority")),
            fmt::format("arranque pid={} args=--servicio --sesion 7 display=:7", primero));
  // Its first request already passed as the helper's; helper words are the helper's, and
  // console words are not.
  const std::string ok = " respuesta=" + fixtures::a_hex("ok");
  EXPECT_TRUE(informe[1].ends_with(ok)) << informe[1];
  EXPECT_TRUE(informe[2].ends_with(ok)) << informe[2];
  EXPECT_TRUE(informe[3].ends_with(ok)) << informe[3];
  EXPECT_TRUE(informe[4].ends_with(ok)) << informe[4];
  EXPECT_TRUE(informe[5].ends_with(" respuesta=" + fixtures::a_hex("no"))) << informe[5];
  ASSERT_TRUE(bus.esperar_bloqueos(1));
  EXPECT_EQ(bus.bloqueadas(), std::vector<std::string>{CONSOLA});
  EXPECT_EQ(app.pedir("ESTADO 0"),
            "codigo=111222\npuerto=47800\nvisor=Ana\nservidor=\ndetalle=\nultimo=2"
            "\naviso=1\tconectado\tAna\t10.0.0.2\naviso=2\tcodigoNuevo\t111222");

  // A helper that crashes is started again at the next pass, and its notices count on.
  ::kill(primero, SIGKILL);
  ASSERT_TRUE(espera_arranques(s, 2));
  const pid_t segundo = arranques(s)[1];
  EXPECT_NE(segundo, primero);
  EXPECT_FALSE(vive(primero));
  ASSERT_TRUE(fixtures::esperar_que([&] {
    return app.pedir("ESTADO").value_or("").ends_with("ultimo=4");
  }));

  // RENOVAR replaces it.
  ASSERT_EQ(app.pedir("RENOVAR"), "ok");
  ASSERT_TRUE(espera_arranques(s, 3));
  EXPECT_FALSE(vive(segundo));

  // Without the configuration and without a request there is no helper.
  const std::size_t antes = s.lineas_del_registro().size();
  ASSERT_EQ(app.pedir("OLVIDAR"), "ok");
  ASSERT_TRUE(s.esperar_linea(NO_SE_COMPARTE, antes));
  EXPECT_FALSE(vive(arranques(s)[2]));
  EXPECT_EQ(plataforma::leer_credencial(s.datos()), std::nullopt);

  // The console app asks to share: a helper while the app runs.
  ASSERT_EQ(app.pedir("COMPARTIR"), "ok");
  ASSERT_TRUE(espera_arranques(s, 4));
  const pid_t cuarto = arranques(s)[3];
  const std::size_t antes_de_cerrar = s.lineas_del_registro().size();
  app.cerrar();
  auto j = s.esperar_linea("la app que pidió compartir se cerró", antes_de_cerrar);
  ASSERT_TRUE(j);
  ASSERT_TRUE(s.esperar_linea(NO_SE_COMPARTE, *j));
  EXPECT_FALSE(vive(cuarto));

  EXPECT_EQ(s.terminar(), 0);
  EXPECT_EQ(ultima_sin_tuberia(s), "servicio: parando");
  EXPECT_FALSE(fs::exists(s.socket()));
  EXPECT_EQ(arranques(s).size(), 4u);
}

TEST_F(Programa, UnaParadaTerminaAlAyudanteQueCorre) {
  ServicioPrimerPlano s;
  ClienteComo app(s.socket(), USUARIO, USUARIO);
  ASSERT_EQ(app.pedir("COMPARTIR"), "ok");
  ASSERT_TRUE(espera_arranques(s, 1));
  const pid_t ayudante = arranques(s)[0];
  EXPECT_EQ(s.terminar(), 0);
  EXPECT_FALSE(vive(ayudante));
  EXPECT_EQ(ultima_sin_tuberia(s), "servicio: parando");
}

// One datagram from the service manager socket the test holds.
std::optional<std::string> recibir(int fd, std::chrono::milliseconds espera = 15s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(espera.count())) <= 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(Programa, BajoSystemdAvisaListoYParando) {
  const fs::path ruta = carpeta_ / "notify";
  plataforma::Descriptor gestor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, ruta.c_str());
  ASSERT_EQ(::bind(gestor.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ServicioPrimerPlano s({.ayudante = {},
                         .entorno = {"NOTIFY_SOCKET=" + ruta.string()},
                         .primer_plano = false,
                         .esperar_socket = false});
  EXPECT_EQ(recibir(gestor.get()), "READY=1");
  // Ready means clients find the socket.
  EXPECT_TRUE(fs::exists(s.socket()));
  ClienteComo app(s.socket(), USUARIO, USUARIO);
  EXPECT_EQ(app.pedir("ESTADO"), ESTADO_VACIO);
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(recibir(gestor.get()), "STOPPING=1");
  EXPECT_EQ(s.terminar(), 0);
  EXPECT_EQ(s.lineas_del_registro(),
            (std::vector<std::string>{"servicio 0.15.0: en marcha", "servicio: parando"}));
}

TEST_F(Programa, FueraDeSystemdDejaUnaLineaYTermina) {
  ::unsetenv("NOTIFY_SOCKET");
  const std::string linea = "no se pudo hablar con systemd (¿se corrió fuera del servicio?)";
  const fs::path programa = carpeta_ / "tolva_servicio";
  fs::copy_file(fs::path(TOLVA_BIN) / "tolva_servicio", programa);
  struct Caso {
    std::string variable;
    fs::path registro;
  };
  // With a log folder the line goes there; without one, beside the program.
  for (const Caso& c : {Caso{"TOLVA_CARPETA_REGISTROS=" + (carpeta_ / "reg").string(),
                             carpeta_ / "reg" / "servicio.log"},
                        Caso{"TOLVA_CARPETA_REGISTROS=", carpeta_ / "servicio.log"}}) {
    SCOPED_TRACE(c.variable);
    fixtures::Proceso p(programa.string(), {},
                        {c.variable, "TOLVA_CARPETA_TUBERIA=" + (carpeta_ / "run").string()});
    EXPECT_EQ(p.esperar(), 0);
    EXPECT_EQ(lineas_de(c.registro), std::vector<std::string>{linea});
    EXPECT_FALSE(fs::exists(carpeta_ / "run"));
  }
}

// The unit shipped for systemd, with its ExecStart pointed at the program just built.
TEST(Unidad, SystemdAnalyzeLaDaPorBuena) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no hay systemd-analyze";
  fixtures::CarpetaPrueba carpeta;
  auto verificar = [&](const std::string& texto) {
    const fs::path unidad = carpeta / "BrenaTolva.service";
    std::ofstream(unidad, std::ios::trunc) << texto;
    fixtures::Proceso p("sh", {"-c", "systemd-analyze verify --man=no \"$0\" 2>&1", unidad.string()});
    std::string salida;
    while (auto l = p.leer_linea()) salida += *l + "\n";
    return std::pair(p.esperar(), salida);
  };
  const auto [ok_minimo, salida_minima] =
      verificar("[Service]\nType=oneshot\nExecStart=/bin/true\n");
  if (ok_minimo != 0) GTEST_SKIP() << "systemd-analyze no verifica aquí: " << salida_minima;

  std::ifstream f(TOLVA_UNIDAD);
  std::string texto((std::istreambuf_iterator<char>(f)), {});
  ASSERT_NE(texto.find("ExecStart=/usr/lib/brena-tolva/tolva_servicio\n"), std::string::npos);
  EXPECT_NE(texto.find("Type=notify\n"), std::string::npos);
  texto = std::regex_replace(texto, std::regex("ExecStart=\\S+"),
                             "ExecStart=" + std::string(TOLVA_BIN) + "/tolva_servicio");
  const auto [codigo, salida] = verificar(texto);
  EXPECT_EQ(codigo, 0) << salida;
  EXPECT_EQ(salida, "");
}

}  // namespace
}  // namespace prueba
