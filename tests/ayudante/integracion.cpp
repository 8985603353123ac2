// The helper as it runs for real: started by the real service in the foreground for the
// console session of a private Xvfb, with the machine's configuration the app sends, registered
// with the test rendezvous server; a viewer holds an unattended session by device ID, and the
// helper's notices reach the service's ESTADO reply. Everything runs in a network namespace of
// the test's own, so the helper's fixed port 47800 is the test's alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <condition_variable>

#include "comun.h"
#include "encuentro/ids.h"
#include "nucleo/anfitrion.h"
#include "nucleo/visor.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/servicios_visor.h"
#include "tests/fixtures/xvfb.h"
#include "x11.h"

namespace prueba {
namespace {

namespace vi = nucleo::visor;
namespace pr = nucleo::protocolo;
using namespace std::chrono_literals;

constexpr uid_t USUARIO = 64200;
const std::string CONSOLA = "7";
constexpr encuentro::IdEquipo ID = 123456789;

// What the page would get on one channel.
class Grabado : public vi::CanalPagina {
 public:
  struct Cuenta {
    std::mutex m;
    std::size_t bytes = 0;
    std::vector<std::string> json;
  };
  explicit Grabado(std::shared_ptr<Cuenta> c) : c_(std::move(c)) {}
  bool enviar_bytes(pr::Bytes) override {
    std::lock_guard l(c_->m);
    ++c_->bytes;
    return true;
  }
  bool enviar_json(std::string j) override {
    std::lock_guard l(c_->m);
    c_->json.push_back(std::move(j));
    return true;
  }

 private:
  std::shared_ptr<Cuenta> c_;
};

std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> r;
  std::size_t i = 0;
  for (;;) {
    auto f = texto.find('\n', i);
    r.push_back(texto.substr(i, f == std::string::npos ? std::string::npos : f - i));
    if (f == std::string::npos) return r;
    i = f + 1;
  }
}

bool contiene(const std::vector<std::string>& v, const std::string& l) {
  return std::find(v.begin(), v.end(), l) != v.end();
}

class Integracion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
    fixtures::entrar_en_red_privada();
  }
};

TEST_F(Integracion, ElServicioYSuAyudanteAtiendenUnaSesionDesatendidaPorId) {
  fixtures::Logind logind;
  fixtures::CuentaPrueba cuenta(USUARIO);
  fixtures::Xvfb pantalla(640, 480);
  logind.sesion(CONSOLA, USUARIO, pantalla.pantalla());
  logind.consola(CONSOLA, USUARIO);
  fixtures::LogindEnBus bus;
  fixtures::ServidorEncuentro encuentro;
  fixtures::ServicioPrimerPlano::Opciones o;
  o.ayudante = fs::path(TOLVA_BIN) / "tolva-ayudante";
  o.entorno = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.direccion()};
  fixtures::ServicioPrimerPlano servicio(o);

  // The app of the console session hands the service the machine's configuration.
  fixtures::ClienteComo app(servicio.socket(), USUARIO, USUARIO);
  logind.poner_en_sesion(app.pid(), CONSOLA, USUARIO);
  encuentro::Identidad identidad;
  identidad.id = ID;
  identidad.clave.fill(0x5a);
  const std::string clave = "clave del dueño";
  const std::string texto =
      fmt::format("servidor={}\nidentidad={}\nclave={}\ncredencial=credencial-del-equipo\n",
                  encuentro.servidor(), encuentro::escribir_identidad(identidad), fixtures::a_hex(clave));
  ASSERT_EQ(app.pedir("CREDENCIAL " + texto), "ok") << app.fallo();

  // The helper starts, reports its code and port, and is online at the rendezvous server.
  std::vector<std::string> estado;
  ASSERT_TRUE(fixtures::esperar_que(
      [&] {
        estado = lineas(app.pedir("ESTADO").value_or(""));
        return contiene(estado, "servidor=enLinea") && contiene(estado, "puerto=47800");
      },
      30s))
      << fmt::format("{}", fmt::join(estado, " | "));
  ASSERT_TRUE(estado[0].starts_with("codigo="));
  const std::string codigo = estado[0].substr(7);
  EXPECT_EQ(codigo.size(), 6u);
  EXPECT_EQ(codigo.find_first_not_of("0123456789"), std::string::npos);
  auto registros = encuentro.registros();
  ASSERT_EQ(registros.size(), 1u);
  EXPECT_EQ(registros[0].id, ID);
  EXPECT_EQ(registros[0].pase, std::nullopt);  // a ws:// server has no account server

  // A technician connects by ID with the owner's password, unattended.
  fixtures::ServiciosDoble s;
  s.servidor = encuentro.servidor();
  auto cuadros = std::make_shared<Grabado::Cuenta>();
  auto fin = std::make_shared<Grabado::Cuenta>();
  auto eventos = std::make_shared<Grabado::Cuenta>();
  vi::OpcionesVisor ov;
  ov.nombre = "técnico\tde guardia";
  auto sesion = vi::abrir_sesion_visor(
      s, {"123 456 789", clave, pr::codec::JPEG | pr::codec::H264, true, false},
      {std::make_unique<Grabado>(cuadros), std::make_unique<Grabado>(fin), std::make_unique<Grabado>(eventos)},
      ov);
  ASSERT_TRUE(sesion) << sesion.error().mensaje;
  EXPECT_TRUE(sesion->por_servidor);
  EXPECT_EQ(sesion->ancho, 640u);
  EXPECT_EQ(sesion->alto, 480u);
  EXPECT_EQ(sesion->nombre, nucleo::anfitrion::nombre_del_equipo());
  EXPECT_TRUE(sesion->ctrl_alt_supr);
  EXPECT_TRUE(sesion->archivos);
  auto recibidos = [&] {
    std::lock_guard l(cuadros->m);
    return cuadros->bytes;
  };
  ASSERT_TRUE(fixtures::esperar_que([&] { return recibidos() >= 1; }));
  // What changes on the screen comes as more frames.
  const auto antes = recibidos();
  ASSERT_TRUE(pintar(pantalla.pantalla()));
  EXPECT_TRUE(fixtures::esperar_que([&] { return recibidos() > antes; }));
  EXPECT_TRUE(fixtures::esperar_que(
      [&] { return contiene(lineas(app.pedir("ESTADO").value_or("")), "visor=técnico de guardia"); }));

  // A file from the technician lands in the user's download folder, the user's.
  fixtures::CarpetaPrueba locales("tolva-visor");
  {
    std::ofstream f(locales / "arreglo.sh");
    f << "#!/bin/sh\necho arreglado\n";
  }
  {
    std::lock_guard l(s.ranura.m);
    ASSERT_TRUE(vi::mandar_archivo(*s.ranura.sesion, locales / "arreglo.sh"));
  }
  const fs::path recibido = cuenta.casa / "Downloads" / "Brena Tolva" / "arreglo.sh";
  const auto tamano = fs::file_size(locales / "arreglo.sh");
  ASSERT_TRUE(fixtures::esperar_que([&] { return fs::exists(recibido) && fs::file_size(recibido) == tamano; }))
      << fmt::format("{}", fmt::join(lineas_de(servicio.registro().parent_path() / "ayudante.log"), "\n"));
  struct stat st {};
  ASSERT_EQ(::stat(recibido.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, USUARIO);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // Ctrl+Alt+Del goes through the service, which locks the console session.
  {
    std::lock_guard l(s.ranura.m);
    ASSERT_TRUE(vi::enviar_a_sesion(*s.ranura.sesion, pr::CtrlAltSupr{}));
  }
  ASSERT_TRUE(bus.esperar_bloqueos(1));
  EXPECT_EQ(bus.bloqueadas(), std::vector<std::string>{CONSOLA});

  {
    std::lock_guard l(s.ranura.m);
    auto abierta = std::move(s.ranura.sesion);
    vi::cerrar_visor(*abierta);
  }

  // Every notice reached the service, in the order the helper sent them.
  std::vector<std::string> avisos;
  ASSERT_TRUE(fixtures::esperar_que([&] {
    avisos.clear();
    for (const auto& l : lineas(app.pedir("ESTADO 0").value_or("")))
      if (l.starts_with("aviso=")) avisos.push_back(l.substr(l.find('\t') + 1));
    return !avisos.empty() && avisos.back().starts_with("desconectado\t");
  })) << fmt::format("{}", fmt::join(avisos, " | "));
  const std::vector<std::string> esperados = {
      // The service trims the request, so an empty last field goes with its TAB.
      "servidor\tconectando",
      "servidor\tenLinea",
      "conectado\ttécnico de guardia\t",
      fmt::format("archivoRecibido\ttécnico de guardia\tarreglo.sh\t{}", recibido.string()),
      "desconectado\ttécnico de guardia\t",
  };
  // In this order; others (the input-block watch's) may come between them.
  std::size_t siguiente = 0;
  for (const auto& a : avisos)
    if (siguiente < esperados.size() && a.starts_with(esperados[siguiente])) ++siguiente;
  EXPECT_EQ(siguiente, esperados.size()) << fmt::format("{}", fmt::join(avisos, " | "));
  EXPECT_TRUE(contiene(lineas(app.pedir("ESTADO").value_or("")), "visor="));

  const auto del_ayudante = lineas_de(servicio.registro().parent_path() / "ayudante.log");
  for (const std::string l : {"ayudante 0.15.0: arrancó (sesión 7)",
                              "ayudante: comparto por internet con el ID 123456789, con el acceso desatendido de su dueño",
                              "anfitrión: escuchando en el puerto 47800", "anfitrión: el visor pidió Ctrl+Alt+Supr"})
    EXPECT_TRUE(contiene(del_ayudante, l)) << l;
  EXPECT_TRUE(servicio.esperar_linea("tubería: el ayudante empezó a compartir"));
  EXPECT_TRUE(servicio.esperar_linea("tubería: pidieron Ctrl+Alt+Supr"));
  app.cerrar();
  EXPECT_EQ(servicio.terminar(), 0);
}

// Without the machine's configuration it shares on the local network only, and still reports;
// with its port taken it says why and ends, for the service to start it again.
TEST_F(Integracion, SoloPorLaRedLocalYConElPuertoTomado) {
  fixtures::CarpetaPrueba carpeta("tolva-ayudante");
  const std::vector<std::string> entorno = {
      "TOLVA_CARPETA_DATOS=" + (carpeta / "datos").string(),
      "TOLVA_CARPETA_REGISTROS=" + (carpeta / "registros").string(),
      "TOLVA_CARPETA_TUBERIA=" + (carpeta / "run").string(),
  };
  const fs::path programa = fs::path(TOLVA_BIN) / "tolva-ayudante";
  const fs::path log = carpeta / "registros" / "ayudante.log";
  {
    ServicioGuion servicio(carpeta / "run" / "tuberia", [](const std::string&) { return std::string("ok"); });
    fixtures::Proceso ayudante(programa, {"--servicio", "--sesion", "+12"}, entorno);
    ASSERT_TRUE(fixtures::esperar_que([&] { return !servicio.pedidos().empty(); }));
    const auto pedido = servicio.pedidos()[0];
    EXPECT_TRUE(pedido.starts_with("ANFITRION codigo=") && pedido.ends_with(" puerto=47800")) << pedido;
    EXPECT_EQ(lineas_de(log), (std::vector<std::string>{
                                  "ayudante 0.15.0: arrancó (sesión 12)",
                                  "ayudante: sin configuración del sistema; comparto solo por la red local",
                                  "anfitrión: escuchando en el puerto 47800"}));
  }
  fs::remove(log);

  plataforma::Descriptor otro(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(47800);
  ASSERT_EQ(::bind(otro.get(), reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  ASSERT_EQ(::listen(otro.get(), 1), 0);
  fixtures::Proceso ayudante(programa, {"--sesion"}, entorno);
  EXPECT_EQ(ayudante.esperar(), 0);
  EXPECT_EQ(lineas_de(log), (std::vector<std::string>{
                                "ayudante 0.15.0: arrancó",
                                "ayudante: sin configuración del sistema; comparto solo por la red local",
                                "anfitrión: no arrancó: error de red: Address already in use (os error 98)"}));
}

}  // namespace
}  // namespace prueba
