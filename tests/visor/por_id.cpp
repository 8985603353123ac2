// Sessions by device ID through the test rendezvous server: the host's registration hears
// the call, both sides are bridged to loopback streams and the session runs over the relay.

#include <fstream>

#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/registro.h"
#include "encuentro/cliente/runtime.h"
#include "encuentro/directa/intento.h"
#include "nucleo/anfitrion/llamadas.h"
#include "tests/fixtures/ajustes_red.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/visor/comun.h"

using namespace prueba;
namespace cl = encuentro::cliente;

namespace {

constexpr encuentro::IdEquipo ID = 123456789;

// The real direct attempt with roomy limits, so a slow machine does not fall back to the relay.
cl::AjustesRelevo directa_holgada() {
  encuentro::directa::AjustesDirecta a;
  a.tiempos.linea = std::chrono::seconds(20);
  a.tiempos.fase_quic = std::chrono::seconds(20);
  a.tiempos.quic.comprobacion = std::chrono::seconds(20);
  a.tiempos.quic.respuesta = std::chrono::seconds(20);
  auto aj = fixtures::relevo_con(std::move(a));
  aj.tiempos.espera_directa = std::chrono::seconds(20);
  return aj;
}

}  // namespace

// "UNIDOS DIRECTO": both sides race QUIC over loopback candidates, the relay moves to it, the
// page hears of it once (a frame of kind 3), and the session goes on intact on the new path.
TEST(PorId, ConUnidosDirectoLaSesionSigueSobreQuicYLaPaginaLoSabe) {
  fixtures::ServidorEncuentro servidor;
  servidor.unir_directo(true);
  Host host("por quic");
  Registrado registrado(servidor, host, directa_holgada());
  ASSERT_TRUE(servidor.esperar([&] { return !servidor.registros().empty(); }));

  ServiciosDoble s;
  s.servidor = servidor.servidor();
  Carpeta locales;
  Paginas p;
  auto o = opciones_prueba();
  o.llamar = vi::llamar_por_servidor(directa_holgada());
  auto r = vi::abrir_sesion_visor(s, {"123456789", "por quic", 3, true, true}, p.canales(), o);
  ASSERT_TRUE(r.has_value()) << r.error().mensaje;
  EXPECT_TRUE(r->por_servidor);

  auto es_directa = [](const auto& m) { return m.datos == pr::Bytes{3}; };
  ASSERT_TRUE(p.cuadros->esperar([&](auto& v) { return std::any_of(v.begin(), v.end(), es_directa); }));
  const auto hasta_aviso = p.cuadros->copia().size();
  // Frames keep coming after the switch, and a file sent now arrives whole.
  ASSERT_TRUE(p.cuadros->esperar([&](auto& v) { return v.size() >= hasta_aviso + 10; }));
  std::string contenido(300000, '\0');
  for (std::size_t i = 0; i < contenido.size(); ++i) contenido[i] = static_cast<char>(i * 31 + 7);
  {
    std::ofstream f(locales.ruta / "por quic.bin", std::ios::binary);
    f << contenido;
  }
  {
    std::lock_guard l(s.ranura.m);
    ASSERT_TRUE(vi::mandar_archivo(*s.ranura.sesion, locales.ruta / "por quic.bin"));
  }
  const auto destino = host.carpeta / "por quic.bin";
  ASSERT_TRUE(esperar_que([&] { return fs::exists(destino) && fs::file_size(destino) == contenido.size(); }));
  std::ifstream f(destino, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), contenido);
  auto cuadros = p.cuadros->copia();
  EXPECT_EQ(std::count_if(cuadros.begin(), cuadros.end(), es_directa), 1);

  desconectar(s);
  EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_PROPIO));
}

TEST(PorId, SesionDesatendidaPorElServidorDeEncuentro) {
  fixtures::ServidorEncuentro servidor;
  Host host("clave por id");
  Registrado registrado(servidor, host);
  ASSERT_TRUE(servidor.esperar([&] { return !servidor.registros().empty(); }));

  ServiciosDoble s;
  s.servidor = servidor.servidor();
  Carpeta locales;
  Paginas p;
  auto r = vi::abrir_sesion_visor(s, {"123 456 789", "clave por id", 3, true, true}, p.canales(),
                                  opciones_prueba());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje;
  EXPECT_TRUE(r->por_servidor);
  EXPECT_EQ(r->codec, "h264");
  EXPECT_EQ(s.llavero[fmt::format("clave-{}", ID)], "clave por id");
  auto peticiones = servidor.peticiones();
  EXPECT_TRUE(std::any_of(peticiones.begin(), peticiones.end(), [](auto& t) {
    return t.ends_with("LLAMAR 123456789 - desatendido");
  }));

  // Frames, acknowledged, with their kind bytes.
  ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return v.size() >= 20; }));
  auto cuadros = p.cuadros->copia();
  EXPECT_EQ(cuadros[0].datos[0], 2);
  EXPECT_TRUE(std::all_of(cuadros.begin(), cuadros.end(), [](auto& m) { return m.datos[0] == 1 || m.datos[0] == 2; }));

  // Input and a file over the relay.
  auto sesion = s.ranura.sesion;
  ASSERT_TRUE(vi::enviar_a_sesion(*sesion, pr::Boton{pr::BotonRaton::Derecho, true}));
  ASSERT_TRUE(esperar_que([&] { return !host.entrada->copia().empty(); }));
  EXPECT_EQ(host.entrada->copia()[0], pr::Mensaje(pr::Boton{pr::BotonRaton::Derecho, true}));
  {
    std::ofstream f(locales.ruta / "por relevo.txt");
    f << "llegó por el servidor";
  }
  {
    std::lock_guard l(s.ranura.m);
    ASSERT_TRUE(vi::mandar_archivo(*s.ranura.sesion, locales.ruta / "por relevo.txt"));
  }
  ASSERT_TRUE(esperar_que([&] { return fs::exists(host.carpeta / "por relevo.txt"); }));

  desconectar(s);
  EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_PROPIO));
}

TEST(PorId, RespuestasDelServidorDeEncuentro) {
  fixtures::ServidorEncuentro servidor;
  servidor.guionar("LLAMAR", fixtures::Guion::responder("CUENTA Entra a tu cuenta para llamar."));
  servidor.guionar("LLAMAR", fixtures::Guion::responder("ERROR Ese equipo no está conectado."));
  ServiciosDoble s;
  s.servidor = servidor.servidor();
  auto r = vi::abrir_sesion_visor(s, {"123456789", "123456"}, Paginas{}.canales(), opciones_prueba());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (vi::ErrorSesionVisor{"Entra a tu cuenta para llamar.", true, false, false}));
  r = vi::abrir_sesion_visor(s, {"123456789", "123456"}, Paginas{}.canales(), opciones_prueba());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (vi::ErrorSesionVisor{"Ese equipo no está conectado.", false, false, false}));

  // A server nobody answers on.
  auto cerrado = fixtures::escuchar_loopback();
  const std::string texto = fmt::format("127.0.0.1:{}", cerrado.puerto);
  cerrado.fd = fixtures::Fd();
  s.servidor = texto;
  r = vi::abrir_sesion_visor(s, {"123456789", "123456"}, Paginas{}.canales(), opciones_prueba());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje, fmt::format(fmt::runtime(vi::texto::SERVIDOR_INALCANZABLE), texto));
}
