// The request protocol over the real socket, asked by real processes of several users and
// sessions.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <map>

#include "comun.h"
#include "plataforma/credencial.h"

namespace prueba {
namespace {

using fixtures::ClienteComo;

enum class Quien { Consola, ConsolaSinSesion, OtraSesion, OtroUsuario, Ayudante, Root };

std::string nombre(Quien q) {
  switch (q) {
    case Quien::Consola: return "la app de la consola";
    case Quien::ConsolaSinSesion: return "el usuario de la consola fuera de toda sesión";
    case Quien::OtraSesion: return "otra sesión del mismo usuario";
    case Quien::OtroUsuario: return "otro usuario";
    case Quien::Ayudante: return "el ayudante";
    case Quien::Root: return "root, que no es el ayudante";
  }
  return "?";
}

class Protocolo : public ConTuberia {
 protected:
  void SetUp() override {
    ConTuberia::SetUp();
    if (IsSkipped()) return;
    de_[Quien::Consola] = app_de_consola();
    de_[Quien::ConsolaSinSesion] = std::make_unique<ClienteComo>(socket(), USUARIO, USUARIO);
    de_[Quien::OtraSesion] = std::make_unique<ClienteComo>(socket(), USUARIO, USUARIO);
    logind_->poner_en_sesion(de_[Quien::OtraSesion]->pid(), OTRA_SESION, USUARIO);
    de_[Quien::OtroUsuario] = std::make_unique<ClienteComo>(socket(), OTRO_USUARIO, OTRO_USUARIO);
    de_[Quien::Ayudante] = ayudante();
    de_[Quien::Root] = std::make_unique<ClienteComo>(socket(), 0, 0);
  }

  // The reply, and the log lines the request added.
  std::pair<std::optional<std::string>, std::vector<std::string>> pedir(Quien q,
                                                                        std::string_view pedido) {
    const std::size_t antes = registro().size();
    auto r = de_.at(q)->pedir(pedido);
    auto lineas = registro();
    return {r, std::vector<std::string>(lineas.begin() + static_cast<long>(antes), lineas.end())};
  }

  std::string ok(Quien q, std::string_view pedido) {
    return de_.at(q)->pedir(pedido).value_or("<sin respuesta: " + de_.at(q)->fallo() + ">");
  }
  std::string estado(std::string_view pedido = "ESTADO") { return ok(Quien::Consola, pedido); }

  std::map<Quien, std::unique_ptr<ClienteComo>> de_;
};

struct Caso {
  Quien quien;
  std::string pedido;
  std::optional<std::string> respuesta;  // nothing: no reply at all
  std::vector<std::string> registro;
};

TEST_F(Protocolo, CadaPalabraSegunQuienLaPide) {
  const std::string justo = "ESTADO" + std::string(plataforma::MAXIMO_PEDIDO - 6, ' ');
  const std::string sas = "tubería: pidieron Ctrl+Alt+Supr";
  const std::vector<Caso> casos = {
      // How a request is read: white space and line ends around it, Unicode spaces, case, a
      // word run into its argument, nothing at all, bytes that are not UTF-8, its size.
      {Quien::Consola, "ESTADO", ESTADO_VACIO, {}},
      {Quien::Consola, " \t ESTADO\r\n", ESTADO_VACIO, {}},
      {Quien::Consola, "\xE3\x80\x80" "ESTADO\xC2\xA0", ESTADO_VACIO, {}},
      {Quien::Consola, "estado", "desconocido", {"tubería: pedido desconocido «estado»"}},
      {Quien::Consola, "ESTADO5", "desconocido", {"tubería: pedido desconocido «ESTADO5»"}},
      {Quien::Consola, "", "desconocido", {"tubería: pedido desconocido «»"}},
      {Quien::Consola, "ESTADO\xFF", "desconocido", {"tubería: pedido desconocido «ESTADO\uFFFD»"}},
      {Quien::OtroUsuario, "HOLA", "desconocido", {"tubería: pedido desconocido «HOLA»"}},
      // A word cannot add lines of its own to the log.
      {Quien::OtroUsuario, "X\n2000-01-01 00:00:00 servicio: parando", "desconocido",
       {"tubería: pedido desconocido «X 2000-01-01»"}},
      {Quien::Consola, justo, ESTADO_VACIO, {}},
      {Quien::Consola, justo + " ", std::nullopt, {}},
      // Who may ask what.
      {Quien::ConsolaSinSesion, "ESTADO", ESTADO_VACIO, {}},
      {Quien::OtraSesion, "ESTADO", "no", {"tubería: «ESTADO» de otra sesión: no"}},
      {Quien::OtroUsuario, "RENOVAR", "no", {"tubería: «RENOVAR» de otra sesión: no"}},
      {Quien::Ayudante, "COMPARTIR", "no", {"tubería: «COMPARTIR» de otra sesión: no"}},
      {Quien::Root, "OLVIDAR", "no", {"tubería: «OLVIDAR» de otra sesión: no"}},
      {Quien::OtraSesion, "CREDENCIAL clave=1\ncredencial=2", "no",
       {"tubería: «CREDENCIAL» de otra sesión: no"}},
      {Quien::Consola, "AVISO bloqueo\tninguno", "no",
       {"tubería: «AVISO» de alguien que no es el ayudante: no"}},
      {Quien::Root, "ANFITRION codigo=1", "no",
       {"tubería: «ANFITRION» de alguien que no es el ayudante: no"}},
      {Quien::Ayudante, "ANFITRION codigo=123456 puerto=47800", "ok",
       {"tubería: el ayudante empezó a compartir"}},
      {Quien::Ayudante, "AVISO conectado\tAna\t10.0.0.2", "ok", {"tubería: alguien se conectó"}},
      {Quien::Ayudante, "AVISO bloqueo\tninguno", "ok", {}},
      {Quien::Ayudante, "SAS", "ok", {sas}},
      {Quien::Consola, "SAS", "ok", {sas}},
      {Quien::ConsolaSinSesion, "SAS", "ok", {sas}},
      {Quien::OtraSesion, "SAS", "no", {"tubería: «SAS» de otra sesión: no"}},
      {Quien::OtroUsuario, "SAS", "no", {"tubería: «SAS» de otra sesión: no"}},
      {Quien::Consola, "PARAR", "ok", {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(fmt::format("{} pide «{}»", nombre(c.quien),
                             c.pedido.size() > 60 ? c.pedido.substr(0, 60) + "…" : c.pedido));
    auto [respuesta, lineas] = pedir(c.quien, c.pedido);
    EXPECT_EQ(respuesta, c.respuesta);
    EXPECT_EQ(lineas, c.registro);
  }
  EXPECT_EQ(bloqueadas(), (std::vector<std::string>{CONSOLA, CONSOLA, CONSOLA}));
  EXPECT_EQ(estado(), "codigo=123456\npuerto=47800\nvisor=Ana\nservidor=\ndetalle=\nultimo=2");
}

// The numbers of the notices in an ESTADO reply.
std::vector<std::uint64_t> numeros(const std::string& respuesta) {
  std::vector<std::uint64_t> r;
  for (std::size_t i = respuesta.find("\naviso="); i != std::string::npos;
       i = respuesta.find("\naviso=", i + 1))
    r.push_back(std::stoull(respuesta.substr(i + 7)));
  return r;
}

std::vector<std::uint64_t> del_al(std::uint64_t a, std::uint64_t b) {
  std::vector<std::uint64_t> r;
  for (auto n = a; n <= b; ++n) r.push_back(n);
  return r;
}

TEST_F(Protocolo, LaColaDeAvisosYLoQueDevuelveCadaEstado) {
  for (int i = 1; i <= 40; ++i) ASSERT_EQ(ok(Quien::Ayudante, fmt::format("AVISO k{}", i)), "ok");
  const std::string seis = "codigo=\npuerto=0\nvisor=\nservidor=\ndetalle=\nultimo=40";
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> casos = {
      // 32 kept: 9 to 40, at most 8 per reply.
      {"ESTADO 0", del_al(9, 16)},
      {"ESTADO +0", del_al(9, 16)},
      {"ESTADO  0 ", del_al(9, 16)},
      {"ESTADO 12", del_al(13, 20)},
      {"ESTADO 38", {39, 40}},
      {"ESTADO 40", {}},
      {"ESTADO 18446744073709551615", {}},
      // No number given: the six lines alone.
      {"ESTADO", {}},
      {"ESTADO -1", {}},
      {"ESTADO abc", {}},
      {"ESTADO 1e3", {}},
      {"ESTADO ++1", {}},
      {"ESTADO +", {}},
      {"ESTADO 18446744073709551616", {}},
  };
  for (const auto& [pedido, esperados] : casos) {
    SCOPED_TRACE(pedido);
    const std::string r = estado(pedido);
    EXPECT_TRUE(r.starts_with(seis)) << r;
    EXPECT_EQ(numeros(r), esperados);
  }
  EXPECT_EQ(estado("ESTADO 38"), seis + "\naviso=39\tk39\naviso=40\tk40");
}

TEST_F(Protocolo, UnEstadoNoPasaDe8192BytesSalvoPorSuPrimerAviso) {
  const std::string grande(3000, 'g');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ok(Quien::Ayudante, "AVISO " + grande), "ok");
  ASSERT_EQ(ok(Quien::Ayudante, "AVISO chico"), "ok");
  const std::string enorme(12000, 'e');
  ASSERT_EQ(ok(Quien::Ayudante, "AVISO " + enorme), "ok");

  // Two fit; the third does not, and the short one after it is not tried.
  auto r = estado("ESTADO 0");
  EXPECT_EQ(numeros(r), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_LE(r.size(), servicio::MAXIMO_ESTADO);
  EXPECT_EQ(numeros(estado("ESTADO 2")), (std::vector<std::uint64_t>{3, 4}));
  // The first notice goes whatever its size.
  r = estado("ESTADO 4");
  EXPECT_EQ(numeros(r), (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(r.ends_with("\naviso=5\t" + enorme));
}

TEST_F(Protocolo, LosAvisosCambianElEstadoDelAyudante) {
  struct Paso {
    std::string aviso;
    std::string estado;  // the five lines before "ultimo="
  };
  const std::vector<Paso> pasos = {
      {"servidor\tsinConexion", "codigo=\npuerto=0\nvisor=\nservidor=sinConexion\ndetalle="},
      {"servidor\trechazado\tclave vieja\textra",
       "codigo=\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"conectado", "codigo=\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"conectado\tAna\t10.0.0.2", "codigo=\npuerto=0\nvisor=Ana\nservidor=rechazado\ndetalle=clave vieja"},
      {"desconectado\tAna\tcerró", "codigo=\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"codigoNuevo\t654321", "codigo=654321\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"Conectado\tBeto", "codigo=654321\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"archivoRecibido\tAna\tx.txt\t/home/ana/x.txt",
       "codigo=654321\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"dos\r\nlíneas", "codigo=654321\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
      {"", "codigo=654321\npuerto=0\nvisor=\nservidor=rechazado\ndetalle=clave vieja"},
  };
  std::size_t n = 0;
  for (const auto& p : pasos) {
    SCOPED_TRACE(p.aviso);
    ASSERT_EQ(ok(Quien::Ayudante, p.aviso.empty() ? "AVISO" : "AVISO " + p.aviso), "ok");
    EXPECT_EQ(estado(), fmt::format("{}\nultimo={}", p.estado, ++n));
  }
  const std::string r = estado("ESTADO 7");
  EXPECT_TRUE(r.ends_with("\naviso=8\tarchivoRecibido\tAna\tx.txt\t/home/ana/x.txt"
                          "\naviso=9\tdos  líneas\naviso=10\t"))
      << r;
  auto lineas = registro();
  EXPECT_EQ(std::count(lineas.begin(), lineas.end(), "tubería: alguien se conectó"), 2);
}

TEST_F(Protocolo, ElAnfitrionDaCodigoYPuerto) {
  const std::vector<std::tuple<std::string, std::string, int>> casos = {
      {"ANFITRION codigo=123456 puerto=47800", "123456", 47800},
      {"ANFITRION puerto=65536", "123456", 0},
      {"ANFITRION puerto=+80", "123456", 80},
      {"ANFITRION puerto=-1", "123456", 0},
      {"ANFITRION puerto=8x", "123456", 0},
      {"ANFITRION puerto=65535 puerto=", "123456", 0},
      {"ANFITRION codigo= puerto=1 puerto=2", "", 2},
      {"ANFITRION  codigo=111111\tpuerto=3\xE3\x80\x80otro=9 codigo", "111111", 3},
      {"ANFITRION", "111111", 3},
  };
  for (const auto& [pedido, codigo, puerto] : casos) {
    SCOPED_TRACE(pedido);
    ASSERT_EQ(ok(Quien::Ayudante, pedido), "ok");
    EXPECT_EQ(estado(), fmt::format("codigo={}\npuerto={}\nvisor=\nservidor=\ndetalle=\nultimo=0",
                                    codigo, puerto));
  }
}

TEST_F(Protocolo, CompartirYPararVanConElProcesoQueLoPidio) {
  auto a = app_de_consola();
  auto b = app_de_consola();
  auto pedido_de = [&]() -> std::optional<std::pair<pid_t, std::string>> {
    return supervision_.con_pedido([](std::optional<servicio::PedidoApp>& p)
                                       -> std::optional<std::pair<pid_t, std::string>> {
      if (!p) return std::nullopt;
      return std::pair(p->proceso.pid(), p->sesion);
    });
  };
  ASSERT_EQ(a->pedir("COMPARTIR"), "ok");
  EXPECT_EQ(pedido_de(), std::pair(a->pid(), CONSOLA));
  // A second instance takes its place, and the first one's PARAR leaves it standing.
  ASSERT_EQ(b->pedir("COMPARTIR"), "ok");
  EXPECT_EQ(pedido_de(), std::pair(b->pid(), CONSOLA));
  ASSERT_EQ(a->pedir("PARAR"), "ok");
  EXPECT_EQ(pedido_de(), std::pair(b->pid(), CONSOLA));
  EXPECT_EQ(pedir(Quien::OtraSesion, "PARAR").first, "no");
  EXPECT_EQ(pedido_de(), std::pair(b->pid(), CONSOLA));
  ASSERT_EQ(b->pedir("PARAR"), "ok");
  EXPECT_EQ(pedido_de(), std::nullopt);

  // A process outside every session asks for the console session it sits at.
  ASSERT_EQ(pedir(Quien::ConsolaSinSesion, "COMPARTIR").first, "ok");
  EXPECT_EQ(pedido_de(), std::pair(de_[Quien::ConsolaSinSesion]->pid(), CONSOLA));

  // The request holds the app's process: its end is seen, whatever pid comes next.
  ASSERT_EQ(a->pedir("COMPARTIR"), "ok");
  const pid_t pid_a = a->pid();
  a->cerrar();
  EXPECT_TRUE(supervision_.con_pedido([&](std::optional<servicio::PedidoApp>& p) {
    return p && p->proceso.termino() && !p->proceso.es(pid_a);
  }));
}

TEST_F(Protocolo, RenovarOlvidaAlAyudanteHastaQueHayaOtro) {
  ASSERT_EQ(ok(Quien::Ayudante, "ANFITRION codigo=123456 puerto=47800"), "ok");
  ASSERT_EQ(ok(Quien::Ayudante, "AVISO servidor\tenLinea"), "ok");
  supervision_.renovar.store(false);
  auto [r, lineas] = pedir(Quien::Consola, "RENOVAR");
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(lineas, std::vector<std::string>{"tubería: la app pidió otro código"});
  EXPECT_TRUE(supervision_.renovar.load());
  EXPECT_EQ(supervision_.pid_ayudante.load(), 0);
  // The notices and their count stay.
  EXPECT_EQ(estado(), "codigo=\npuerto=0\nvisor=\nservidor=\ndetalle=\nultimo=1");
  EXPECT_EQ(ok(Quien::Ayudante, "ANFITRION codigo=1"), "no");
  EXPECT_EQ(ok(Quien::Ayudante, "SAS"), "no");
}

TEST_F(Protocolo, SinNadieEnLaConsolaSoloElAyudantePideCtrlAltSupr) {
  logind_->consola(std::nullopt);
  EXPECT_EQ(pedir(Quien::Consola, "ESTADO").first, "no");
  EXPECT_EQ(pedir(Quien::ConsolaSinSesion, "COMPARTIR").first, "no");
  EXPECT_EQ(pedir(Quien::Consola, "SAS").first, "no");
  auto [r, lineas] = pedir(Quien::Ayudante, "SAS");
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(lineas, std::vector<std::string>{"tubería: pidieron Ctrl+Alt+Supr"});
  // No session to lock.
  EXPECT_TRUE(bloqueadas().empty());
}

TEST_F(Protocolo, LaConfiguracionDelEquipoSeGuardaSoloSiCambia) {
  const auto datos = carpeta_ / "datos";
  struct Paso {
    std::string pedido;
    std::vector<std::string> registro;
    bool renueva;
    std::optional<std::string> archivo;  // what the file holds afterwards
  };
  const std::string texto = "servidor=encuentro.example\nidentidad=123456789 " + std::string(64, 'a');
  const std::string dejo = "tubería: la app dejó la configuración del equipo";
  const std::vector<Paso> pasos = {
      {"CREDENCIAL " + texto, {dejo}, true, texto},
      {"CREDENCIAL " + texto, {}, false, texto},
      {"CREDENCIAL " + texto + "\r\n", {}, false, texto},
      // The argument is what follows the first space, not trimmed again.
      {"CREDENCIAL  " + texto, {dejo}, true, " " + texto},
      {"OLVIDAR", {"tubería: la app borró la configuración del equipo"}, true, std::nullopt},
      {"OLVIDAR", {}, false, std::nullopt},
      {"CREDENCIAL", {dejo}, true, ""},
      {"CREDENCIAL", {}, false, ""},
  };
  for (const auto& p : pasos) {
    SCOPED_TRACE(p.pedido);
    supervision_.renovar.store(false);
    auto [r, lineas] = pedir(Quien::Consola, p.pedido);
    EXPECT_EQ(r, "ok");
    EXPECT_EQ(lineas, p.registro);
    EXPECT_EQ(supervision_.renovar.load(), p.renueva);
    EXPECT_EQ(plataforma::leer_credencial(datos), p.archivo);
  }
}

TEST_F(Protocolo, SinCarpetaDeDatosNoSeGuardaNadaYOlvidarNoHaceNada) {
  parar();
  arrancar(std::nullopt);
  auto [r, lineas] = pedir(Quien::Consola, "CREDENCIAL servidor=x");
  EXPECT_EQ(r, "error");
  EXPECT_EQ(lineas, std::vector<std::string>{"tubería: no se pudo guardar la configuración del equipo"});
  EXPECT_FALSE(supervision_.renovar.load());
  std::tie(r, lineas) = pedir(Quien::Consola, "OLVIDAR");
  EXPECT_EQ(r, "ok");
  EXPECT_TRUE(lineas.empty());
}

// A client that connects and says nothing holds the one server thread only for the
// connection's time limit.
TEST_F(Protocolo, UnClienteMudoNoDetieneALosDemas) {
  plataforma::Descriptor mudo(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket().c_str());
  ASSERT_EQ(::connect(mudo.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(estado(), ESTADO_VACIO);
  EXPECT_TRUE(registro().empty());
}

class Recreacion : public ConTuberia {
 protected:
  void SetUp() override { ConLogind::SetUp(); }
};

// A socket that cannot be made is tried again and again, and the failure logged once.
TEST_F(Recreacion, UnaCarpetaAjenaSeReintentaHastaQueSeArregla) {
  fs::create_directory(socket().parent_path());
  ::chown(socket().parent_path().c_str(), USUARIO, USUARIO);
  arrancar(carpeta_ / "datos", tiempos_cortos(), false);
  const std::string linea = "no se preparó la carpeta de la tubería (error 1)";
  ASSERT_TRUE(fixtures::esperar_que([&] { return !registro().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(registro(), std::vector<std::string>{linea});
  EXPECT_FALSE(fs::exists(socket()));
  ::chown(socket().parent_path().c_str(), 0, 0);
  ASSERT_TRUE(fixtures::esperar_que([&] { return fs::exists(socket()); }));
  ClienteComo app(socket(), USUARIO, USUARIO);
  EXPECT_EQ(app.pedir("ESTADO"), ESTADO_VACIO);
  EXPECT_EQ(registro(), std::vector<std::string>{linea});
}

TEST_F(Recreacion, OtroServidorConElMismoNombreNoSeLoQuita) {
  arrancar(carpeta_ / "datos");
  servicio::Supervision otra_supervision;
  servicio::EstadoAyudante otro_estado;
  servicio::Tuberia otra(otra_supervision, otro_estado, registro_, std::nullopt, {},
                         tiempos_cortos());
  std::thread hilo([&] { otra.servir(socket()); });
  ASSERT_TRUE(fixtures::esperar_que([&] { return !registro().empty(); }));
  EXPECT_EQ(registro(), std::vector<std::string>{
                            "no se creó la tubería (error 98; ¿otro programa tiene ese nombre?)"});
  otra.cerrar();
  hilo.join();
  // The first one still serves.
  ClienteComo app(socket(), USUARIO, USUARIO);
  EXPECT_EQ(app.pedir("ESTADO"), ESTADO_VACIO);
}

}  // namespace
}  // namespace prueba
