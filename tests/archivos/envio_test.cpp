// The sending loop and its acknowledgement window, driven directly, and the start of a
// sending thread that cannot start.
#include <sys/resource.h>

#include <future>

#include "nucleo/registro.h"
#include "tests/archivos/comun.h"

namespace {

using namespace prueba;

// Collects what the loop sends; the loop runs on its own thread, the test acknowledges.
struct Salida {
  std::mutex m;
  std::condition_variable cv;
  std::vector<pr::Mensaje> mensajes;
  bool roto = false;

  ar::Enviar enviador() {
    return [this](const pr::Mensaje& msj) -> nucleo::Resultado<void> {
      std::lock_guard l(m);
      if (roto) return std::unexpected(nucleo::ErrorNucleo::red("roto"));
      mensajes.push_back(msj);
      cv.notify_all();
      return {};
    };
  }
  std::size_t trozos() {
    std::lock_guard l(m);
    return contar<pr::Trozo>(mensajes);
  }
  bool esperar_trozos(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, PACIENCIA, [&] { return contar<pr::Trozo>(mensajes) >= n; });
  }
};

ar::Descriptor abrir(const fs::path& p) { return ar::Descriptor(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

struct Bucle {
  ar::Transferencias t;
  ar::ReceptorEnvio r = ar::registrar_envio(t, 1);
  Salida salida;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> avances;
  ar::ResultadoEnvio resultado;
  std::thread hilo;

  void correr(const fs::path& archivo, std::uint64_t tamano, ar::Tiempos tiempos = {}) {
    hilo = std::thread([this, archivo, tamano, tiempos] {
      auto fd = abrir(archivo);
      resultado = ar::enviar_archivo(fd, 1, tamano, *r.cola, *r.cancelado, salida.enviador(),
                                     [this](std::uint64_t h, std::uint64_t t_) { avances.emplace_back(h, t_); },
                                     tiempos);
    });
  }
  ar::ResultadoEnvio esperar() {
    hilo.join();
    return resultado;
  }
};

TEST(Envio, NuncaMasDeOchoSinConfirmar) {
  CarpetaTemporal c;
  auto datos = azar(20 * ar::TAMANO_TROZO + 100);
  escribir(c / "a", datos);
  Bucle b;
  b.correr(c / "a", datos.size());
  std::size_t confirmados = 0;
  // Each acknowledgement lets exactly one more chunk out.
  while (confirmados < 21) {
    ASSERT_TRUE(b.salida.esperar_trozos(std::min<std::size_t>(confirmados + ar::TROZOS_EN_VUELO, 21)));
    EXPECT_LE(b.salida.trozos(), confirmados + ar::TROZOS_EN_VUELO);
    ar::confirmar_trozo(b.t, 1);
    ++confirmados;
  }
  ASSERT_TRUE(b.esperar()) << b.resultado.error();
  std::vector<std::uint8_t> juntos;
  for (const auto& m : b.salida.mensajes)
    if (auto* t = std::get_if<pr::Trozo>(&m)) {
      EXPECT_LE(t->datos.size(), ar::TAMANO_TROZO);
      juntos.insert(juntos.end(), t->datos.begin(), t->datos.end());
    }
  EXPECT_EQ(juntos, datos);
  EXPECT_EQ(std::get<pr::ArchivoFin>(b.salida.mensajes.back()), (pr::ArchivoFin{1, ""}));
  ASSERT_FALSE(b.avances.empty());
  using Par = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(b.avances.back(), Par(datos.size(), datos.size()));
}

TEST(Envio, TextosDeFallo) {
  CarpetaTemporal c;
  escribir(c / "diez", std::string(10, 'x'));
  ar::Tiempos cortos;
  cortos.confirmacion = std::chrono::milliseconds(50);

  {  // announced more than there is
    Bucle b;
    b.correr(c / "diez", 11, cortos);
    EXPECT_EQ(b.esperar().error(), "El archivo cambió mientras se mandaba.");
  }
  {  // announced less: nothing beyond the announced size goes out
    Bucle b;
    b.correr(c / "diez", 4, cortos);
    EXPECT_EQ(b.esperar().error(), "El archivo cambió mientras se mandaba.");
    EXPECT_EQ(b.salida.trozos(), 0u);
  }
  {  // the last acknowledgement never comes
    Bucle b;
    b.correr(c / "diez", 10, cortos);
    EXPECT_EQ(b.esperar().error(), "El otro equipo dejó de responder.");
    EXPECT_EQ(contar<pr::ArchivoFin>(b.salida.mensajes), 0u);
  }
  {  // the channel is gone
    Bucle b;
    b.salida.roto = true;
    b.correr(c / "diez", 10, cortos);
    EXPECT_EQ(b.esperar().error(), "Se cortó la sesión.");
  }
  {  // cancelled before it started
    Bucle b;
    EXPECT_TRUE(ar::cancelar_transferencia(b.t, 1));
    b.correr(c / "diez", 10, cortos);
    EXPECT_EQ(b.esperar().error(), "Se canceló.");
    EXPECT_EQ(b.salida.trozos(), 0u);
  }
  {  // a read error
    Bucle b;
    b.hilo = std::thread([&] {
      ar::Descriptor carpeta(::open(c.ruta().c_str(), O_RDONLY | O_DIRECTORY));
      b.resultado = ar::enviar_archivo(carpeta, 1, 10, *b.r.cola, *b.r.cancelado, b.salida.enviador(), {}, cortos);
    });
    EXPECT_EQ(b.esperar().error(), "No se pudo leer el archivo (" + std::system_category().message(EISDIR) + ").");
  }
}

TEST(Envio, CancelarConLaVentanaLlenaCierraLaCola) {
  CarpetaTemporal c;
  escribir(c / "a", azar(10 * ar::TAMANO_TROZO));
  Bucle b;
  b.correr(c / "a", 10 * ar::TAMANO_TROZO);  // 30 s per acknowledgement: only the cancel ends it
  ASSERT_TRUE(b.salida.esperar_trozos(ar::TROZOS_EN_VUELO));
  EXPECT_TRUE(ar::cancelar_transferencia(b.t, 1));
  EXPECT_EQ(b.esperar().error(), "Se cortó la sesión.");
  EXPECT_TRUE(b.r.cancelado->load());
}

TEST(Envio, LaColaDaLasFichasAntesDeCerrarse) {
  ar::ColaConfirmaciones cola;
  cola.poner();
  cola.poner();
  cola.cerrar();
  EXPECT_EQ(cola.esperar(std::chrono::milliseconds(0)), ar::ColaConfirmaciones::Espera::Ficha);
  EXPECT_EQ(cola.tomar_todas(), 1u);
  EXPECT_EQ(cola.esperar(std::chrono::milliseconds(0)), ar::ColaConfirmaciones::Espera::Cerrada);
  ar::ColaConfirmaciones vacia;
  EXPECT_EQ(vacia.esperar(std::chrono::milliseconds(1)), ar::ColaConfirmaciones::Espera::Agotada);
}

TEST(Envio, UnIdRepetidoDetieneAlEnvioAnterior) {
  ar::Transferencias t;
  auto viejo = ar::registrar_envio(t, 3);
  auto nuevo = ar::registrar_envio(t, 3);
  EXPECT_TRUE(viejo.cancelado->load());
  EXPECT_EQ(viejo.cola->esperar(std::chrono::milliseconds(0)), ar::ColaConfirmaciones::Espera::Cerrada);
  ar::confirmar_trozo(t, 3);
  EXPECT_EQ(nuevo.cola->tomar_todas(), 1u);
  EXPECT_FALSE(nuevo.cancelado->load());
  ar::cancelar_transferencias(t);
  EXPECT_TRUE(nuevo.cancelado->load());
  EXPECT_TRUE(t.salientes.empty());
}

// The other side's answer handled the moment the announcement is out, as a receive loop does
// with an early ArchivoFin: it finds the transfer registered, and the sender stops at once
// without another word.
TEST(Envio, ElAnuncioSaleConLaTransferenciaYaRegistrada) {
  CarpetaTemporal c;
  const std::uint64_t tamano = 4 * ar::TAMANO_TROZO;
  escribir(c / "a", azar(tamano));
  auto t = std::make_shared<ar::Transferencias>();
  Salida salida;
  std::atomic<bool> hallada{false};
  std::promise<std::pair<ar::ResultadoEnvio, bool>> fin;
  auto enviar = salida.enviador();
  ar::PedidoEnvio p{abrir(c / "a"), 5, "a", tamano,
                    [&](const pr::Mensaje& m) {
                      auto r = enviar(m);
                      if (std::holds_alternative<pr::Archivo>(m)) hallada = ar::cancelar_transferencia(*t, 5);
                      return r;
                    },
                    {}, {}};
  p.al_terminar = [&](const ar::ResultadoEnvio& r, bool cancelado) { fin.set_value({r, cancelado}); };
  ASSERT_TRUE(ar::lanzar_envio(t, std::move(p), {}));
  auto [resultado, cancelado] = fin.get_future().get();
  t->esperar_envios();
  EXPECT_TRUE(hallada);
  EXPECT_TRUE(cancelado);
  EXPECT_EQ(resultado.error(), "Se canceló.");
  std::lock_guard l(salida.m);
  EXPECT_EQ(salida.mensajes, (std::vector<pr::Mensaje>{pr::Archivo{5, "a", tamano}}));
}

// Threads count against RLIMIT_NPROC of the real user; as an unprivileged user with a limit of
// one, no thread can start. Runs in a child process: 0 when the host behaved.
int sin_hilos() {
  if (::geteuid() == 0 && ::setuid(65534) != 0) return 3;
  rlimit uno{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &uno) != 0) return 4;
  std::vector<std::string> lineas;
  nucleo::registro::instalar_sumidero([&](nucleo::registro::Nivel n, std::string_view objetivo, std::string_view t) {
    if (n == nucleo::registro::Nivel::Warn && objetivo == "tolva_nucleo::anfitrion") lineas.emplace_back(t);
  });
  Salida salida;
  ar::ContextoArchivos c;
  c.enviar = salida.enviador();
  c.transferencias = std::make_shared<ar::Transferencias>();
  c.carpeta_recibidos = "/nunca";
  ar::atender_pedir_archivo(c, pr::PedirArchivo{4, "/etc/passwd"});
  // Nothing was announced: the refusal is all the viewer hears of it.
  if (salida.mensajes.size() != 1) return 1;
  auto* fin = std::get_if<pr::ArchivoFin>(&salida.mensajes[0]);
  if (!fin || fin->id != 4 || !fin->error.starts_with("No se pudo mandar el archivo (")) return 1;
  if (lineas.size() != 1 || !lineas[0].starts_with("no se pudo mandar el archivo: ")) return 5;
  return c.transferencias->salientes.empty() ? 0 : 2;
}

TEST(EnvioDeathTest, SinHiloNoQuedaNadaRegistradoYSeAvisa) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(sin_hilos()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
