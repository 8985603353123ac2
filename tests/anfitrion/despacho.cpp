// What the input thread does with each message of the viewer.

#include "nucleo/anfitrion/despacho.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include "tests/anfitrion/comun.h"

namespace {

using namespace prueba;

// Sends Adios and reads until the host closes; the messages read on the way.
std::vector<pr::Mensaje> terminar(fixtures::VisorGuion& v) {
  std::vector<pr::Mensaje> leidos;
  v.enviar(pr::Adios{});
  while (auto m = v.recibir()) leidos.push_back(std::move(*m));
  return leidos;
}

TEST(Despacho, ListoNuncaBajaDeCero) {
  an::Compartido c;
  c.sin_confirmar = 1;
  an::confirmar_cuadro(c);
  an::confirmar_cuadro(c);
  EXPECT_EQ(c.sin_confirmar.load(), 0u);
}

TEST(Despacho, LaEntradaSeAplicaEnOrdenYMetaSeCambiaParaMac) {
  for (std::uint8_t sistema : {pr::sistema::WINDOWS, pr::sistema::MAC}) {
    Banco b;
    auto v = b.conectar();
    auto hola = fixtures::hola_de_prueba();
    hola.sistema = sistema;
    ASSERT_TRUE(v.entrar("123456", hola));
    const std::vector<pr::Mensaje> enviados = {
        pr::Raton{0.25f, 0.5f}, pr::Boton{pr::BotonRaton::Derecho, true}, pr::Rueda{0, -2},
        pr::Tecla{"MetaLeft", true}, pr::Tecla{"KeyA", true},
        // Sent again after the handshake, it changes nothing but still reaches the injector.
        fixtures::hola_de_prueba()};
    for (const auto& m : enviados) ASSERT_TRUE(v.enviar(m));
    terminar(v);
    b.esperar_fin();
    auto aplicados = b.entrada->copia();
    ASSERT_EQ(aplicados.size(), enviados.size());
    auto esperado = enviados;
    if (sistema == pr::sistema::MAC) esperado[3] = pr::Tecla{"ControlLeft", true};
    EXPECT_EQ(aplicados, esperado);
    EXPECT_EQ(b.entrada->soltados.load(), 1u);
  }
}

TEST(Despacho, LosFallosDeEntradaSeAnotanUnaVezCadaQuinientos) {
  Banco b;
  b.entrada->fallar = true;
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(v.enviar(pr::Raton{0.5f, 0.5f}));
  terminar(v);
  b.esperar_fin();
  EXPECT_EQ(b.lineas_con("no se pudo repetir la entrada del visor (no se pudo controlar este "
                         "equipo: la prueba no deja; "),
            3);
  EXPECT_EQ(b.lineas_con("; 1 veces)"), 1);
  EXPECT_EQ(b.lineas_con("; 500 veces)"), 1);
  EXPECT_EQ(b.lineas_con("; 1000 veces)"), 1);
  // The session was not ended by the failures.
  EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0).motivo, an::texto::FIN_VISOR);
}

TEST(Despacho, CtrlAltSuprLlegaAlGanchoSinImportarLasCapacidades) {
  Banco b;
  std::atomic<int> llamadas{0};
  b.host->gancho_sas = [&] { return ++llamadas > 1; };
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));  // Hola without any capability bit
  ASSERT_TRUE(v.enviar(pr::CtrlAltSupr{}));
  ASSERT_TRUE(v.enviar(pr::CtrlAltSupr{}));
  terminar(v);
  b.esperar_fin();
  EXPECT_EQ(llamadas.load(), 2);
  EXPECT_EQ(b.lineas_con("no se pudo apretar Ctrl+Alt+Supr"), 1);
}

TEST(Despacho, PortapapelesSoloSiElVisorLoOfrece) {
  for (bool ofrece : {false, true}) {
    SCOPED_TRACE(ofrece ? "con el bit 8" : "sin el bit 8");
    Banco b;
    auto pp = std::make_shared<fixtures::PortapapelesGuion>();
    b.host->proveedor_portapapeles = fixtures::proveedor_portapapeles_guion(pp);
    auto v = b.conectar();
    auto bienvenida = v.entrar("123456", fixtures::hola_de_prueba(ofrece ? pr::capacidad::PORTAPAPELES : 0));
    ASSERT_TRUE(bienvenida);
    EXPECT_EQ(bienvenida->capacidades, pr::capacidad::PORTAPAPELES);
    ASSERT_TRUE(v.enviar(pr::Portapapeles{"del visor"}));
    if (ofrece) {
      ASSERT_TRUE(esperar_que([&] { return !pp->copia_puestos().empty(); }));
      EXPECT_EQ(pp->copia_puestos(), std::vector<std::string>{"del visor"});
      pp->copiar("del anfitrión");
      auto m = v.esperar<pr::Portapapeles>();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->texto, "del anfitrión");
    }
    const auto resto = terminar(v);
    b.esperar_fin();
    if (!ofrece) {
      EXPECT_TRUE(pp->copia_puestos().empty());
      for (const auto& m : resto) EXPECT_FALSE(std::holds_alternative<pr::Portapapeles>(m));
    }
  }
}

TEST(Despacho, AvisosDeBloqueo) {
  Banco b;
  auto sonda = std::make_shared<fixtures::SondaGuion>();
  b.host->sonda_bloqueo = fixtures::sonda_guion(sonda);
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456", fixtures::hola_de_prueba(pr::capacidad::BLOQUEO)));
  sonda->motivo = pr::MotivoBloqueo::Administrador;
  auto m = v.esperar<pr::Bloqueo>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->motivo, pr::MotivoBloqueo::Administrador);
  ASSERT_TRUE(b.esperar_evento<an::evento::Bloqueo>());
  EXPECT_EQ(b.eventos_de<an::evento::Bloqueo>().at(0).motivo, pr::MotivoBloqueo::Administrador);
  terminar(v);
  b.esperar_fin();
}

TEST(Despacho, ArchivosSoloConLasDosPartes) {
  const auto carpeta = std::filesystem::temp_directory_path() /
                       ("tolva-anfitrion-" + std::to_string(::getpid()));
  std::filesystem::remove_all(carpeta);
  struct Caso {
    bool host_ofrece, visor_ofrece;
  };
  for (auto c : {Caso{true, false}, Caso{false, true}, Caso{true, true}}) {
    SCOPED_TRACE(std::to_string(c.host_ofrece) + std::to_string(c.visor_ofrece));
    auto conf = configuracion_base();
    if (c.host_ofrece) conf.carpeta_recibidos = carpeta;
    Banco b(conf);
    auto v = b.conectar();
    ASSERT_TRUE(v.entrar("123456", fixtures::hola_de_prueba(c.visor_ofrece ? pr::capacidad::ARCHIVOS : 0)));
    ASSERT_TRUE(v.enviar(pr::Archivo{7, "nota.txt", 4}));
    ASSERT_TRUE(v.enviar(pr::Trozo{7, {'h', 'o', 'l', 'a'}}));
    ASSERT_TRUE(v.enviar(pr::ArchivoFin{7, ""}));
    if (c.host_ofrece && c.visor_ofrece) {
      ASSERT_TRUE(v.esperar<pr::TrozoListo>());
      ASSERT_TRUE(b.esperar_evento<an::evento::ArchivoRecibido>());
      const auto r = b.eventos_de<an::evento::ArchivoRecibido>().at(0);
      EXPECT_EQ(r.visor, "visor de prueba");
      EXPECT_EQ(r.nombre, "nota.txt");
      std::ifstream f(r.ruta);
      std::string contenido;
      f >> contenido;
      EXPECT_EQ(contenido, "hola");
      terminar(v);
    } else {
      for (const auto& m : terminar(v)) {
        EXPECT_FALSE(std::holds_alternative<pr::TrozoListo>(m));
        EXPECT_FALSE(std::holds_alternative<pr::ArchivoFin>(m));
      }
    }
    b.esperar_fin();
  }
  std::filesystem::remove_all(carpeta);
}

TEST(Despacho, UnMensajeQueNoSeAbreTerminaLaSesion) {
  Banco b;
  auto v = b.conectar();
  ASSERT_TRUE(v.entrar("123456"));
  // A plain frame after sealing.
  ASSERT_TRUE(v.enviar_bytes(fixtures::VisorGuion::trama_plana(pr::Listo{})));
  b.esperar_fin();
  EXPECT_EQ(b.eventos_de<an::evento::Desconectado>().at(0).motivo, an::texto::FIN_VISOR);
}

}  // namespace
