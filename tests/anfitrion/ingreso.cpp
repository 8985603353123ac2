// Connection intake: one session at a time, the accept loop, refusals that drain a bounded
// amount, and the settings of a session's socket.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "tests/anfitrion/comun.h"

namespace {

using namespace prueba;

// The accept loop on its own thread over a non-blocking loopback listener.
struct Escucha {
  explicit Escucha(std::shared_ptr<an::Anfitrion> host) {
    auto e = fixtures::escuchar_loopback();
    puerto = e.puerto;
    const int fd = e.fd.release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    hilo = std::thread([fd, host] { an::aceptar_conexiones_locales(an::Socket(fd), host); });
  }
  ~Escucha() {
    if (hilo.joinable()) hilo.join();
  }
  std::uint16_t puerto = 0;
  std::thread hilo;
};

TEST(Ingreso, SoloUnaSesionAunqueLleguenVariasALaVez) {
  Banco b;
  Escucha e(b.host);
  constexpr int N = 8;
  std::vector<fixtures::VisorGuion> visores;
  for (int i = 0; i < N; ++i) visores.push_back(fixtures::VisorGuion::conectar(e.puerto));
  std::vector<nucleo::Resultado<pr::Bienvenida>> r(N, std::unexpected(nucleo::ErrorNucleo::red("")));
  std::vector<std::thread> hilos;
  for (int i = 0; i < N; ++i) hilos.emplace_back([&, i] { r[i] = visores[i].entrar("123456"); });
  for (auto& h : hilos) h.join();
  int admitidos = 0, ocupados = 0;
  for (auto& x : r) {
    if (x) ++admitidos;
    else if (rechazo_de(x.error()) == an::texto::OCUPADO) ++ocupados;
  }
  EXPECT_EQ(admitidos, 1);
  EXPECT_EQ(ocupados, N - 1);
  // The running session was not disturbed.
  for (int i = 0; i < N; ++i) {
    if (!r[i]) continue;
    ASSERT_TRUE(visores[i].esperar<pr::Video>());
    ASSERT_TRUE(visores[i].enviar(pr::Adios{}));
  }
  an::detener(*b.host);
}

// The host belongs to the first viewer that proves the code, not to the first connection: one
// that never speaks leaves it free, and of two that prove it the later one hears it is busy.
TEST(Ingreso, ElEquipoEsDelPrimeroQueDaElCodigo) {
  auto t = tiempos_cortos();
  t.espera_lectura = 60s;  // the silent ones keep their turn
  t.plazo_admision = 60s;
  Banco b(configuracion_base(), t);
  auto callada = b.conectar();
  auto lenta = b.conectar();
  ASSERT_TRUE(lenta.apreton("123456"));
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  ASSERT_TRUE(v.esperar<pr::Video>());
  EXPECT_EQ(rechazo_de(lenta.hola().error()), an::texto::OCUPADO);
  // While the session runs a newcomer is refused before its handshake, as always.
  auto otra = b.conectar();
  auto r = otra.recibir();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<pr::Rechazo>(*r).motivo, an::texto::OCUPADO);
  ASSERT_TRUE(v.enviar(pr::Adios{}));
  callada.cerrar();
  b.esperar_fin();
  EXPECT_FALSE(b.host->ocupado.load());
  EXPECT_EQ(b.host->admisiones.load(), 0u);
  EXPECT_EQ(b.eventos_de<an::evento::Conectado>().size(), 1u);
}

// Handshakes and draining refusals are capped: past the handshake cap a connection is refused
// as busy, past the refusal cap it is closed at once; a freed turn lets a viewer in.
TEST(Ingreso, AdmisionesYRechazosConTope) {
  auto t = tiempos_cortos();
  t.espera_lectura = 60s;
  t.plazo_admision = 60s;
  t.rechazo_lectura = 60s;
  t.rechazo_total = 60s;
  Banco b(configuracion_base(), t);
  std::vector<fixtures::VisorGuion> callados;
  for (std::uint32_t i = 0; i < an::ADMISIONES_A_LA_VEZ; ++i) callados.push_back(b.conectar());
  std::vector<fixtures::VisorGuion> rechazados;
  for (std::uint32_t i = 0; i < an::RECHAZOS_A_LA_VEZ + 8; ++i) rechazados.push_back(b.conectar());
  int con_texto = 0, cerrados = 0;
  for (auto& r : rechazados) {
    auto m = r.recibir();
    if (m && std::get<pr::Rechazo>(*m).motivo == an::texto::OCUPADO) ++con_texto;
    else if (!m) ++cerrados;
  }
  EXPECT_EQ(con_texto, static_cast<int>(an::RECHAZOS_A_LA_VEZ));
  EXPECT_EQ(cerrados, 8);
  rechazados.clear();  // their drains end
  callados.pop_back();
  ASSERT_TRUE(esperar_que([&] { return b.host->admisiones.load() < an::ADMISIONES_A_LA_VEZ; }));
  ASSERT_TRUE(esperar_que([&] { return b.host->rechazos.load() == 0; }));
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  ASSERT_TRUE(v.enviar(pr::Adios{}));
  callados.clear();
  b.esperar_fin();
}

TEST(Ingreso, LaDireccionDeUnVisorLocal) {
  Banco b;
  Escucha e(b.host);
  {
    auto v = fixtures::VisorGuion::conectar(e.puerto);
    ASSERT_TRUE(v.entrar("123456"));
    ASSERT_TRUE(b.esperar_evento<an::evento::Conectado>());
    const auto d = b.eventos_de<an::evento::Conectado>().at(0).direccion;
    EXPECT_EQ(d.rfind("127.0.0.1:", 0), 0u) << d;
    v.enviar(pr::Adios{});
  }
  an::detener(*b.host);
}

TEST(Ingreso, ElBucleTerminaAlDetenerAunqueUnRechazoSigaDrenando) {
  auto t = tiempos_cortos();
  t.rechazo_lectura = 60s;
  t.rechazo_total = 60s;
  Banco b(configuracion_base(), t);
  Escucha e(b.host);
  auto v = fixtures::VisorGuion::conectar(e.puerto);
  ASSERT_TRUE(v.entrar("123456"));
  // A refused viewer that neither reads to the end nor closes keeps its drain waiting.
  auto callado = fixtures::VisorGuion::conectar(e.puerto);
  auto r = callado.recibir();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<pr::Rechazo>(*r).motivo, an::texto::OCUPADO);
  an::detener(*b.host);
  e.hilo.join();  // would wait out the drain if it ran on the loop's thread
  // The listener is closed.
  EXPECT_THROW(fixtures::conectar_loopback(e.puerto), std::runtime_error);
  ASSERT_TRUE(v.esperar<pr::Adios>());
  callado.cerrar();
}

TEST(Ingreso, UnAnfitrionDetenidoCierraSinDecirNada) {
  Banco b;
  an::detener(*b.host);
  auto v = b.conectar();
  EXPECT_TRUE(v.cerrado_sin_mensaje());
  EXPECT_FALSE(b.host->ocupado.load());
}

TEST(Ingreso, ElRechazoLeeUnaCantidadAcotada) {
  const auto t = tiempos_cortos();
  {
    // A viewer that floods: reading stops after 256 KiB and the connection goes.
    auto [cliente, servidor] = fixtures::par_tcp();
    std::thread h([&, s = an::Socket(servidor.release())]() mutable {
      an::rechazar_visor(std::move(s), "no", t);
    });
    fixtures::VisorGuion v(std::move(cliente));
    auto r = v.recibir();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<pr::Rechazo>(*r).motivo, "no");
    const std::vector<std::uint8_t> trozo(64 * 1024, 0x55);
    std::size_t enviado = 0;
    while (v.enviar_bytes(trozo)) enviado += trozo.size();
    h.join();
    EXPECT_GE(enviado, t.rechazo_bytes);
  }
  {
    // A viewer that trickles forever: the drain ends by its overall time limit.
    auto [cliente, servidor] = fixtures::par_tcp();
    std::atomic<bool> fin{false};
    std::thread h([&, s = an::Socket(servidor.release())]() mutable {
      an::rechazar_visor(std::move(s), "no", t);
      fin = true;
    });
    fixtures::VisorGuion v(std::move(cliente));
    ASSERT_TRUE(v.recibir());
    const std::uint8_t byte = 0;
    while (!fin && v.enviar_bytes({&byte, 1})) std::this_thread::sleep_for(20ms);
    h.join();
  }
}

TEST(Ingreso, AjustesDelSocketDeLaSesion) {
  auto [cliente, servidor] = fixtures::par_tcp();
  const int fd = servidor.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  an::Tiempos t;
  ASSERT_TRUE(an::preparar_socket(fd, t));
  const auto entero = [&](int nivel, int nombre) {
    int v = -1;
    socklen_t l = sizeof v;
    ::getsockopt(fd, nivel, nombre, &v, &l);
    return v;
  };
  const auto espera = [&](int nombre) {
    timeval tv{};
    socklen_t l = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, nombre, &tv, &l);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
  };
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(entero(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(espera(SO_RCVTIMEO), 10000);
  EXPECT_EQ(espera(SO_SNDTIMEO), 30000);
  EXPECT_EQ(entero(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(entero(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(entero(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(entero(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(entero(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
}

TEST(Ingreso, DireccionesComoTexto) {
  auto [cliente, servidor] = fixtures::par_tcp();
  sockaddr_in propia{};
  socklen_t l = sizeof propia;
  ::getsockname(cliente.get(), reinterpret_cast<sockaddr*>(&propia), &l);
  EXPECT_EQ(an::direccion_de(servidor.get()), "127.0.0.1:" + std::to_string(ntohs(propia.sin_port)));

  // IPv6 in brackets, when the machine has a loopback for it.
  fixtures::Fd e(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (!e || ::bind(e.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    GTEST_SKIP() << "sin IPv6";
  }
  ::listen(e.get(), 1);
  l = sizeof a;
  ::getsockname(e.get(), reinterpret_cast<sockaddr*>(&a), &l);
  fixtures::Fd c(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  fixtures::Fd s(::accept(e.get(), nullptr, nullptr));
  sockaddr_in6 p{};
  l = sizeof p;
  ::getsockname(c.get(), reinterpret_cast<sockaddr*>(&p), &l);
  EXPECT_EQ(an::direccion_de(s.get()), "[::1]:" + std::to_string(ntohs(p.sin6_port)));
}

}  // namespace
