// The app's pipe client and its service listener against the service's own pipe server (run in
// this process, this process being the console's app and, for the notices, the helper), and
// against stand-in servers for what the real one never does: run as another user, send a reply
// longer than one read.
#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "comun.h"
#include "plataforma/tuberia.h"

namespace prueba {
namespace {

class Escucha : public Aislado {
 protected:
  fs::path socket() const { return carpeta_ / "run" / "tuberia"; }
  std::unique_ptr<TuberiaEnProceso> servicio() {
    return std::make_unique<TuberiaEnProceso>(socket(), carpeta_ / "datos", carpeta_ / "registros");
  }
};

TEST_F(Escucha, CicloACicloAvisosResumenYReinicioDelServicio) {
  en_la_consola();
  auto tuberia = servicio();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tuberia->como_ayudante("AVISO rechazado\t10.0.0.9:" + std::to_string(i) + "\tno"), "ok");

  EntornoGrabado pagina(carpeta_ / "recibidos");
  const app::ClienteServicio cliente(socket(), tiempos_cortos());
  app::EscuchaServicio escucha(cliente, pagina);
  // The first reply only sets the count: the three notices before it are never shown.
  escucha.ciclo();
  EXPECT_TRUE(pagina.de("anfitrion").empty());
  EXPECT_EQ(pagina.de("servicio"), std::vector<std::string>{"null"});
  escucha.ciclo();
  EXPECT_EQ(pagina.de("servicio").size(), 1u) << "sin cambio no se repite";

  ASSERT_EQ(tuberia->como_ayudante("ANFITRION codigo=111222 puerto=47800"), "ok");
  escucha.ciclo();
  EXPECT_EQ(pagina.de("servicio").back(), R"({"codigo":"111222","visor":null,"servidor":null,"detalle":""})");

  // Twelve at once, two of them with words the page does not know.
  const std::vector<std::string> doce = {
      "conectado\tAna\t10.0.0.2:5000", "servidor\tenLinea\t", "servidor\tEnLinea\t",
      "codigoNuevo\t333444", "archivoLlevado\tAna\tb.txt", "bloqueo\tadministrador",
      "bloqueo\tPROTEGIDA", "rechazado\t10.0.0.3:1\tno", "desconectado\tAna\tfin",
      "archivoRecibido\tAna\ta.txt\t/tmp/a.txt", "conectado\tBeto\t10.0.0.4:2", "servidor\tsinConexion\tsin red"};
  for (const auto& a : doce) ASSERT_EQ(tuberia->como_ayudante("AVISO " + a), "ok");
  escucha.ciclo();
  auto avisos = pagina.de("anfitrion");
  ASSERT_EQ(avisos.size(), 6u) << "ocho avisos, dos con palabras que no valen";
  EXPECT_EQ(avisos[0], R"({"tipo":"conectado","visor":"Ana","direccion":"10.0.0.2:5000"})");
  EXPECT_EQ(avisos[5], R"({"tipo":"rechazado","direccion":"10.0.0.3:1","motivo":"no"})");
  escucha.ciclo();
  avisos = pagina.de("anfitrion");
  ASSERT_EQ(avisos.size(), 10u);
  EXPECT_EQ(avisos[9], R"({"tipo":"servidor","estado":"sinConexion","detalle":"sin red"})");
  const auto servicios = pagina.de("servicio");
  EXPECT_EQ(servicios.back(),
            R"({"codigo":"333444","visor":"Beto","servidor":"sinConexion","detalle":"sin red"})");
  escucha.ciclo();
  EXPECT_EQ(pagina.de("anfitrion").size(), 10u);
  EXPECT_EQ(pagina.de("servicio").size(), servicios.size()) << "un resumen igual no se manda";

  // A new run of the service counts from 1 again: its notices are taken as known, not shown.
  tuberia.reset();
  escucha.ciclo();
  EXPECT_EQ(pagina.de("servicio").back(), "null");
  tuberia = servicio();
  ASSERT_EQ(tuberia->como_ayudante("AVISO codigoNuevo\t555666"), "ok");
  escucha.ciclo();
  escucha.ciclo();
  EXPECT_EQ(pagina.de("anfitrion").size(), 10u);
  ASSERT_EQ(tuberia->como_ayudante("AVISO codigoNuevo\t777888"), "ok");
  escucha.ciclo();
  EXPECT_EQ(pagina.de("anfitrion").back(), R"({"tipo":"codigoNuevo","codigo":"777888"})");
  EXPECT_EQ(pagina.de("anfitrion").size(), 11u);
}

TEST_F(Escucha, FueraDeLaConsolaNoSePregunta) {
  // This process is in no session and its user (root) is not the console's.
  auto tuberia = servicio();
  const app::ClienteServicio cliente(socket(), tiempos_cortos());
  EXPECT_FALSE(app::en_sesion_de_consola());
  EXPECT_FALSE(cliente.servicio_activo());
  EXPECT_FALSE(cliente.estado_servicio(std::nullopt));
  // The request itself still works; the service refuses this client.
  EXPECT_EQ(cliente.enviar_al_servicio("ESTADO"), "no");
  const app::ClienteServicio sin_servicio(carpeta_ / "no-hay", tiempos_cortos());
  EXPECT_FALSE(sin_servicio.enviar_al_servicio("ESTADO"));
}

// A socket of that name served by a process of another user: the client reads its peer's
// credentials and writes nothing.
TEST_F(Escucha, NadaSeEscribeAUnServidorQueNoEsRoot) {
  en_la_consola();
  const fs::path carpeta = carpeta_ / "ajena";
  fs::create_directories(carpeta);
  fs::permissions(carpeta, fs::perms::all);
  const fs::path ruta = carpeta / "tuberia";
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    if (::setresgid(USUARIO, USUARIO, USUARIO) != 0 || ::setresuid(USUARIO, USUARIO, USUARIO) != 0) ::_exit(3);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un d{};
    d.sun_family = AF_UNIX;
    std::strncpy(d.sun_path, ruta.c_str(), sizeof d.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0 || ::listen(s, 4) != 0) ::_exit(4);
    char listo = 'l';
    (void)!::write(tubo[1], &listo, 1);
    const int c = ::accept(s, nullptr, nullptr);
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    const char leido = n > 0 ? 'e' : 'n';
    (void)!::write(tubo[1], &leido, 1);
    ::_exit(0);
  }
  ::close(tubo[1]);
  char c = 0;
  ASSERT_EQ(::read(tubo[0], &c, 1), 1);
  ASSERT_EQ(c, 'l');
  const app::ClienteServicio cliente(ruta, tiempos_cortos());
  EXPECT_FALSE(cliente.enviar_al_servicio("CREDENCIAL servidor=x"));
  EXPECT_FALSE(cliente.servicio_activo());
  ASSERT_EQ(::read(tubo[0], &c, 1), 1);
  EXPECT_EQ(c, 'n') << "el servidor ajeno recibió el pedido";
  int estado = 0;
  ::waitpid(hijo, &estado, 0);
  ::close(tubo[0]);
}

// A reply longer than one read loses its cut notice, never shows it, and asks for it again
// while whole notices came before it; one that leads its reply and still does not fit is
// passed over.
TEST_F(Escucha, UnaRespuestaCortadaNoMuestraSuUltimoAviso) {
  en_la_consola();
  const std::string largo(app::MAXIMO_RESPUESTA, 'A');
  const fs::path ruta = carpeta_ / "guion" / "tuberia";
  fixtures::ServicioGuionado guion(ruta, {"codigo=\nultimo=0",
                        "codigo=\nultimo=2\naviso=1\tcodigoNuevo\t111111\naviso=2\tconectado\t" + largo,
                        "codigo=\nultimo=2\naviso=2\tconectado\t" + largo, "codigo=\nultimo=2"});
  EntornoGrabado pagina(carpeta_ / "recibidos");
  const app::ClienteServicio cliente(ruta, tiempos_cortos());
  app::EscuchaServicio escucha(cliente, pagina);
  escucha.ciclo();
  escucha.ciclo();
  EXPECT_EQ(pagina.de("anfitrion"), std::vector<std::string>{R"({"tipo":"codigoNuevo","codigo":"111111"})"});
  escucha.ciclo();
  EXPECT_EQ(pagina.de("anfitrion").size(), 1u);
  EXPECT_EQ(guion.pedidos(), (std::vector<std::string>{"ESTADO", "ESTADO 0", "ESTADO 1"}));
  escucha.ciclo();
  EXPECT_EQ(guion.pedidos().back(), "ESTADO 2");
}

}  // namespace
}  // namespace prueba
