// ayudante.log: the line form, which records of the libraries it takes, and where it may go.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <fmt/format.h>

#include "ayudante/informe.h"
#include "ayudante/registro.h"
#include "comun.h"

namespace prueba {
namespace {

namespace ay = ayudante;
using nucleo::registro::Nivel;
using namespace std::chrono_literals;

TEST(RegistroAyudante, FormaDeLaLinea) {
  const std::int64_t dia = 20000LL * 86400;
  const std::vector<std::pair<std::int64_t, std::string>> casos = {
      {dia + 5, "00:00:05 texto\n"},
      {dia + 86399, "23:59:59 texto\n"},
      {dia + 13 * 3600 + 7 * 60 + 9, "13:07:09 texto\n"},
      {-30, "00:00:00 texto\n"},
  };
  for (const auto& [s, linea] : casos) EXPECT_EQ(ay::linea_de_registro(s, "texto"), linea);
  EXPECT_EQ(ay::linea_de_registro(dia, "a\nb"), "00:00:00 a\nb\n");
}

TEST(RegistroAyudante, RegistrosDeLasBibliotecasSegunNivelYObjetivo) {
  struct Caso {
    Nivel nivel;
    std::string objetivo;
    std::optional<std::string> texto;
  };
  const std::vector<Caso> casos = {
      {Nivel::Info, "tolva_nucleo::captura", "INFO tolva_nucleo::captura: m"},
      {Nivel::Warn, "tolva_nucleo::anfitrion", "WARN tolva_nucleo::anfitrion: m"},
      {Nivel::Error, "tolva", "ERROR tolva: m"},
      {Nivel::Debug, "tolva_nucleo::entrada", std::nullopt},
      {Nivel::Info, "rustls", std::nullopt},
      {Nivel::Warn, "rustls", "WARN rustls: m"},
      {Nivel::Error, "h2", "ERROR h2: m"},
      // Shorter than five bytes counts as a library's.
      {Nivel::Info, "tolv", std::nullopt},
      {Nivel::Info, "Tolva_nucleo", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(ay::texto_de_mensaje(c.nivel, c.objetivo, "m"), c.texto) << c.objetivo;
}

class RegistroAyudanteEnCarpeta : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  }
  fixtures::CarpetaPrueba carpeta_{"tolva-ayudante"};
};

// Its folder is made when missing; one that others could write to, like a shared temporary
// folder, gets no line, and neither does a folder reached through a link.
TEST_F(RegistroAyudanteEnCarpeta, SoloEnUnaCarpetaQueNadieMasPuedeCambiar) {
  const fs::path propia = carpeta_ / "var" / "log" / "brena-tolva";
  ay::escribir_registro_en(propia, "uno");
  ay::escribir_registro_en(propia, "dos\ntres");
  EXPECT_EQ(lineas_de(propia / "ayudante.log"), (std::vector<std::string>{"uno", "dos", "tres"}));

  const fs::path compartida = carpeta_ / "tmp";
  fs::create_directory(compartida);
  ::chmod(compartida.c_str(), 01777);
  ay::escribir_registro_en(compartida, "no");
  EXPECT_FALSE(fs::exists(compartida / "ayudante.log"));

  fs::create_directory_symlink(propia, carpeta_ / "enlace");
  ay::escribir_registro_en(carpeta_ / "enlace", "no");
  EXPECT_EQ(lineas_de(propia / "ayudante.log").size(), 3u);
}

// ---- the socket client ----

class Informe : public RegistroAyudanteEnCarpeta {
 protected:
  fs::path socket() const { return carpeta_ / "run" / "tuberia"; }
};

TEST_F(Informe, UnaRespuestaDeA64BytesOLoQueHaya) {
  ServicioGuion servicio(socket(), [](const std::string& p) -> std::optional<std::string> {
    if (p == "largo") return std::string(100, 'r');
    if (p == "mudo") return std::nullopt;
    return "ok";
  });
  EXPECT_EQ(ay::informar_al_servicio(socket(), "corto"), "ok");
  EXPECT_EQ(ay::informar_al_servicio(socket(), "largo"), std::string(64, 'r'));
  EXPECT_EQ(ay::informar_al_servicio(socket(), "mudo"), std::nullopt);
  EXPECT_EQ(servicio.pedidos(), (std::vector<std::string>{"corto", "largo", "mudo"}));
  // No service: nothing, without waiting.
  EXPECT_EQ(ay::informar_al_servicio(carpeta_ / "nadie" / "tuberia", "ESTADO"), std::nullopt);
}

// A full queue is tried again, up to four times; it gets the reply once the service takes it.
TEST_F(Informe, LaColaLlenaSeIntentaDeNuevo) {
  fs::create_directory(socket().parent_path());
  plataforma::Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket().c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd.get(), 0), 0);
  // Nobody accepts: the queue is full.
  std::vector<plataforma::Descriptor> en_cola;
  for (int i = 0; i < 2; ++i) {
    plataforma::Descriptor c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    en_cola.push_back(std::move(c));
  }
  ay::Tiempos t;
  t.espera_ocupada = 200ms;

  // It stays full: four attempts, then nothing.
  const auto antes = std::chrono::steady_clock::now();
  EXPECT_EQ(ay::informar_al_servicio(socket(), "AVISO x", t), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - antes, 4 * t.espera_ocupada);

  // The service takes the queued ones after the first attempt: the reply comes.
  std::thread servidor([&] {
    std::this_thread::sleep_for(300ms);
    en_cola.clear();  // their connections read as ended
    for (int i = 0; i < 4; ++i) {
      plataforma::Descriptor c(::accept(fd.get(), nullptr, nullptr));
      char buf[64];
      if (::recv(c.get(), buf, sizeof buf, 0) > 0) {
        ::send(c.get(), "ok", 2, MSG_NOSIGNAL);
        return;
      }
    }
  });
  EXPECT_EQ(ay::informar_al_servicio(socket(), "AVISO x", t), "ok");
  servidor.join();
}

}  // namespace
}  // namespace prueba
