// The Linux layers under the service: text from other processes, held children, the socket and
// its client, logind's sessions and the lock, the places from the environment.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>

#include "comun.h"
#include "plataforma/carpetas.h"
#include "plataforma/procesos.h"
#include "plataforma/sesiones.h"
#include "plataforma/texto.h"
#include "plataforma/tuberia.h"

namespace prueba {
namespace {

namespace pl = plataforma;
using namespace std::chrono_literals;

TEST(Texto, CadaSecuenciaInvalidaEsUnReemplazo) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"hola", "hola"},
      {"a\xC3\xB1o \xE2\x82\xAC \xF0\x9F\x98\x80", "a\xC3\xB1o \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"a\x80" "b", "a" + R + "b"},
      // A sequence cut short is one replacement, and the byte that cut it is read anew.
      {"\xE2\x82" "a", R + "a"},
      {"\xF0\x9F\x98", R},
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
      {"\xC0\xAF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& [bytes, texto] : casos) EXPECT_EQ(pl::utf8_con_reemplazo(bytes), texto) << bytes;
}

TEST(Carpetas, DelEntornoOLasDelProducto) {
  struct Caso {
    const char* valor;  // nullptr: unset
    std::optional<fs::path> datos;
  };
  for (const Caso& c : {Caso{nullptr, fs::path("/var/lib/brena-tolva")}, Caso{"", std::nullopt},
                        Caso{"/tmp/x", fs::path("/tmp/x")}}) {
    if (c.valor) ::setenv(pl::VARIABLE_DATOS, c.valor, 1);
    else ::unsetenv(pl::VARIABLE_DATOS);
    EXPECT_EQ(pl::carpetas_del_servicio().datos, c.datos);
  }
  ::unsetenv(pl::VARIABLE_DATOS);
  ::unsetenv(pl::VARIABLE_TUBERIA);
  EXPECT_EQ(pl::carpetas_del_servicio().tuberia, fs::path("/run/brena-tolva/tuberia"));
  ::setenv(pl::VARIABLE_TUBERIA, "/tmp/t", 1);
  EXPECT_EQ(pl::carpetas_del_servicio().tuberia, fs::path("/tmp/t/tuberia"));
  ::unsetenv(pl::VARIABLE_TUBERIA);
}

class Procesos : public ::testing::Test {
 protected:
  fs::path salida() const { return carpeta_ / "salida"; }
  std::string leer(const fs::path& p) const {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  fixtures::CarpetaPrueba carpeta_;
};

TEST_F(Procesos, UnHijoRetenidoNoCorreHastaQueSeLoSuelta) {
  // Signals the parent blocks or ignores, and a descriptor it leaves open on exec, must not
  // reach the program.
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigset_t antes;
  pthread_sigmask(SIG_BLOCK, &s, &antes);
  auto previa = ::signal(SIGPIPE, SIG_IGN);
  const int abierto = ::open("/dev/null", O_RDONLY);
  auto h = pl::Hijo::lanzar(
      "/bin/sh",
      {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status > \"$SALIDA\"; ls /proc/self/fd >> \"$SALIDA\""},
      {"SALIDA=" + salida().string(), "PATH=/usr/bin:/bin"});
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  ::signal(SIGPIPE, previa);
  ::close(abierto);
  ASSERT_TRUE(h);
  EXPECT_GT(h->pid(), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(salida())) << "corrió antes de soltarlo";
  EXPECT_FALSE(h->termino());
  ASSERT_TRUE(h->soltar());
  ASSERT_TRUE(fixtures::esperar_que([&] { return h->termino(); }));
  const std::string visto = leer(salida());
  EXPECT_NE(visto.find("SigBlk:\t0000000000000000"), std::string::npos) << visto;
  EXPECT_NE(visto.find("SigIgn:\t0000000000000000"), std::string::npos) << visto;
  // 0, 1, 2 and the one ls opens to read the folder.
  EXPECT_EQ(visto.substr(visto.find('\n', visto.find("SigIgn")) + 1), "0\n1\n2\n3\n");

  // Ended but not reaped: the pid is still its own.
  const pid_t pid = h->pid();
  EXPECT_EQ(::kill(pid, 0), 0);
  h->matar_y_recoger();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Procesos, UnProgramaQueFaltaSeDiceAlSoltar) {
  auto h = pl::Hijo::lanzar(carpeta_ / "no-existe", {}, {});
  ASSERT_TRUE(h);
  auto r = h->soltar();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().al_ejecutar);
  EXPECT_EQ(r.error().error, ENOENT);
}

TEST_F(Procesos, MatarYRecogerAUnHijoQueCorre) {
  auto h = pl::Hijo::lanzar("/bin/sleep", {"60"}, {});
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->soltar());
  const pid_t pid = h->pid();
  auto ajeno = pl::ProcesoAjeno::abrir(pid);
  ASSERT_TRUE(ajeno);
  EXPECT_TRUE(ajeno->es(pid));
  EXPECT_FALSE(ajeno->termino());
  h->matar_y_recoger();
  EXPECT_TRUE(ajeno->termino());
  EXPECT_FALSE(ajeno->es(pid));
  EXPECT_FALSE(pl::ProcesoAjeno::abrir(pid));
}

// ---- The socket ----

class Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  }
  fs::path ruta() const { return carpeta_ / "run" / "tuberia"; }
  fixtures::CarpetaPrueba carpeta_;
};

TEST_F(Socket, LaEscuchaEsUnaSolaYSeLimpiaAlIrse) {
  {
    auto e = pl::EscuchaTuberia::crear(ruta());
    ASSERT_TRUE(e);
    struct stat st {};
    ASSERT_EQ(::stat(ruta().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(ruta().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The name is taken while the first one lives.
    auto otra = pl::EscuchaTuberia::crear(ruta());
    ASSERT_FALSE(otra);
    EXPECT_EQ(otra.error().paso, pl::FalloEscucha::Paso::Socket);
    EXPECT_EQ(otra.error().error, EADDRINUSE);
    EXPECT_TRUE(fs::exists(ruta()));
  }
  EXPECT_FALSE(fs::exists(ruta()));
  EXPECT_EQ(pl::consultar(ruta(), "ESTADO", 64, 1s).error(), pl::FalloConsulta::SinServidor);

  // A socket file left by a server that died is taken over.
  {
    pl::Descriptor viejo(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, ruta().c_str());
    ASSERT_EQ(::bind(viejo.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  EXPECT_EQ(pl::consultar(ruta(), "ESTADO", 64, 1s).error(), pl::FalloConsulta::SinServidor);
  EXPECT_TRUE(pl::EscuchaTuberia::crear(ruta()));

  // A folder of somebody else's is refused.
  ::chown(ruta().parent_path().c_str(), USUARIO, USUARIO);
  auto ajena = pl::EscuchaTuberia::crear(ruta());
  ASSERT_FALSE(ajena);
  EXPECT_EQ(ajena.error().paso, pl::FalloEscucha::Paso::Carpeta);
  EXPECT_EQ(ajena.error().error, EPERM);
}

// A client that finds the socket's name is never refused: the name appears only once the
// server takes connections, so an app asking while the service starts is not sent elsewhere.
TEST_F(Socket, QuienVeElNombreNoEsRechazado) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, ruta().c_str());
  int rechazos = 0;
  for (int i = 0; i < 200 && rechazos == 0; ++i) {
    std::atomic<bool> creada{false};
    std::thread cliente([&] {
      for (;;) {
        const bool ultima = creada.load();
        pl::Descriptor c(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
        if (errno == ECONNREFUSED) {
          ++rechazos;
          return;
        }
        if (ultima) return;
      }
    });
    {
      auto e = pl::EscuchaTuberia::crear(ruta());
      creada = true;
      cliente.join();
      ASSERT_TRUE(e);
    }
  }
  EXPECT_EQ(rechazos, 0);
}

TEST_F(Socket, UnMensajeEsUnPedidoYElClienteLeeLoQuePide) {
  auto e = pl::EscuchaTuberia::crear(ruta());
  ASSERT_TRUE(e);
  std::thread servidor([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = e->aceptar(2s);
      ASSERT_TRUE(c);
      auto pedido = c->leer();
      ASSERT_TRUE(pedido);
      EXPECT_EQ(c->par().uid, 0u);
      EXPECT_EQ(c->par().pid, ::getpid());
      c->responder(*pedido + "|" + std::string(100, 'r'));
    }
  });
  // One write is one message, read whole; the reply arrives cut to what the client reads.
  EXPECT_EQ(pl::consultar(ruta(), "AVISO a\tb\nc", 1 << 16, 2s), "AVISO a\tb\nc|" + std::string(100, 'r'));
  EXPECT_EQ(pl::consultar(ruta(), "SAS", 64, 2s), "SAS|" + std::string(60, 'r'));
  EXPECT_EQ(pl::consultar(ruta(), std::string("\xFF", 1), 8, 2s), "\xEF\xBF\xBD|rrrrrr");
  servidor.join();
}

// The client writes nothing to a server that does not run as root.
TEST_F(Socket, ElClienteNoHablaConUnServidorQueNoEsRoot) {
  fs::create_directory(ruta().parent_path());
  ::chown(ruta().parent_path().c_str(), USUARIO, USUARIO);
  int aviso[2];
  ASSERT_EQ(::pipe(aviso), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Another user's server: listens, and reports how many bytes its first client sent.
    if (::setresgid(USUARIO, USUARIO, USUARIO) != 0 || ::setresuid(USUARIO, USUARIO, USUARIO) != 0)
      ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, ruta().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    [[maybe_unused]] auto w = ::write(aviso[1], "L", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    const char leido = n > 0 ? 'D' : 'V';
    w = ::write(aviso[1], &leido, 1);
    ::_exit(0);
  }
  ::close(aviso[1]);
  char listo = 0;
  ASSERT_EQ(::read(aviso[0], &listo, 1), 1);
  EXPECT_EQ(pl::consultar(ruta(), "CREDENCIAL secreto", 64, 1s).error(),
            pl::FalloConsulta::ServidorAjeno);
  char leido = 0;
  ASSERT_EQ(::read(aviso[0], &leido, 1), 1);
  EXPECT_EQ(leido, 'V') << "el pedido llegó al servidor ajeno";
  ::close(aviso[0]);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Socket, UnaColaLlenaEsOcupada) {
  fs::create_directory(ruta().parent_path());
  pl::Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, ruta().c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd.get(), 0), 0);
  // Nobody accepts: the queue fills, and the next client gives up when its time is out.
  std::vector<pl::Descriptor> en_cola;
  for (int i = 0; i < 2; ++i) {
    pl::Descriptor c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    en_cola.push_back(std::move(c));
  }
  EXPECT_EQ(pl::consultar(ruta(), "ESTADO", 64, 200ms).error(), pl::FalloConsulta::Ocupada);
}

// ---- logind ----

class Sesiones : public ConLogind {};

TEST_F(Sesiones, LaConsolaYLaSesionDeCadaProceso) {
  EXPECT_EQ(pl::sesion_de_consola(), CONSOLA);
  EXPECT_EQ(pl::uid_de_sesion(CONSOLA), USUARIO);
  EXPECT_EQ(pl::uid_de_sesion("99"), std::nullopt);
  fixtures::Proceso dormido("sleep", {"30"});
  auto s = pl::sesion_de_proceso(dormido.pid());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::nullopt);
  logind_->poner_en_sesion(dormido.pid(), OTRA_SESION, USUARIO);
  s = pl::sesion_de_proceso(dormido.pid());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, OTRA_SESION);
  logind_->consola(std::nullopt);
  EXPECT_EQ(pl::sesion_de_consola(), std::nullopt);
}

TEST_F(Sesiones, ElEntornoDeUnaSesionSaleDeSusProcesos) {
  // A user without an account (so without a home to fall back on) and a display nobody else
  // uses: the processes of other tests on this machine are seen in /proc too.
  const uid_t uid = 60999;
  const std::string sesion = "9";
  const std::string display = fmt::format(":{}", ::getpid());
  logind_->sesion(sesion, uid, display);
  auto entorno = pl::entorno_de_sesion(sesion);
  ASSERT_TRUE(entorno) << entorno.error();
  EXPECT_EQ(entorno->uid, uid);
  EXPECT_EQ(entorno->display, display);
  EXPECT_EQ(entorno->xauthority, "");

  // A process of the session, run as its user, that knows its X authority file.
  const fs::path xauth = carpeta_ / "Xauthority";
  std::ofstream(xauth) << "cookie";
  ::chown(xauth.c_str(), uid, uid);
  const fs::path de_root = carpeta_ / "de-root";
  std::ofstream(de_root) << "secreto";
  auto de_la_sesion = [&](const fs::path& archivo) {
    auto p = std::make_unique<fixtures::Proceso>(
        "setpriv",
        std::vector<std::string>{fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                                 "--clear-groups", "sleep", "30"},
        std::vector<std::string>{"XAUTHORITY=" + archivo.string(), "DISPLAY=" + display});
    EXPECT_TRUE(fixtures::esperar_que([&] {
      std::ifstream f(fmt::format("/proc/{}/comm", p->pid()));
      std::string c;
      return std::getline(f, c) && c == "sleep";
    }));
    logind_->poner_en_sesion(p->pid(), sesion, uid);
    return p;
  };
  {
    // A path that points at a file that is not the user's is not handed to a root helper.
    auto p = de_la_sesion(de_root);
    entorno = pl::entorno_de_sesion(sesion);
    ASSERT_TRUE(entorno);
    EXPECT_EQ(entorno->xauthority, "");
  }
  auto p = de_la_sesion(xauth);
  entorno = pl::entorno_de_sesion(sesion);
  ASSERT_TRUE(entorno);
  EXPECT_EQ(entorno->xauthority, xauth.string());

  auto ninguna = pl::entorno_de_sesion("99");
  ASSERT_FALSE(ninguna);
  EXPECT_TRUE(ninguna.error().starts_with("sd_session_get_uid, error ")) << ninguna.error();
}

TEST_F(Sesiones, UnCambioEnElAsientoDespiertaAlVigia) {
  std::atomic<int> cambios{0};
  pl::VigiaSesiones vigia([&] { ++cambios; });
  ASSERT_TRUE(vigia.vigila());
  logind_->sesion(OTRA_SESION, USUARIO, ":8");
  logind_->consola(OTRA_SESION, USUARIO);
  EXPECT_TRUE(fixtures::esperar_que([&] { return cambios.load() > 0; }));
}

TEST(Bloqueo, LogindRecibeLaSesionABloquear) {
  if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  fixtures::LogindEnBus logind;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.direccion().c_str(), 1);
  auto r = pl::bloquear_sesion("7", 2s);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(logind.bloqueadas(), std::vector<std::string>{"7"});
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(pl::bloquear_sesion("7", 2s));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace prueba
