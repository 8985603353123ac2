// The host program on a private X display, driven by the scripted viewer as a remote viewer
// would: JPEG frames of the real screen, keys typed, the clipboard both ways and files both
// ways.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/anfitrion/comun.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/xvfb.h"
#include "tests/portapapeles/otro_programa.h"

#include <turbojpeg.h>
// Last: Xlib defines names (None, Status) that other headers use.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace prueba;

const std::string PROGRAMA = std::string(TOLVA_BIN) + "/tolva_anfitrion_prueba";

struct Programa {
  fixtures::Xvfb x{320, 240};
  fs::path carpeta = fs::temp_directory_path() / ("tolva-programa-" + std::to_string(::getpid()));
  std::unique_ptr<fixtures::Proceso> p;
  std::uint16_t puerto = 0;

  Programa() {
    fs::remove_all(carpeta);
    fs::create_directories(carpeta / "recibidos");
    p = std::make_unique<fixtures::Proceso>(
        PROGRAMA, std::vector<std::string>{"--puerto", "0", "--codigo", "246810", "--pantalla",
                                           x.pantalla(), "--recibidos",
                                           (carpeta / "recibidos").string()});
    const auto linea = p->leer_linea();
    const std::string prefijo = "ANFITRION codigo=246810 puerto=";
    if (linea && linea->starts_with(prefijo))
      puerto = static_cast<std::uint16_t>(std::stoi(linea->substr(prefijo.size())));
  }
  ~Programa() {
    p->terminar();
    fs::remove_all(carpeta);
  }
};

bool tecla_abajo(const std::string& pantalla, int codigo) {
  Display* d = XOpenDisplay(pantalla.c_str());
  char mapa[32];
  XQueryKeymap(d, mapa);
  XCloseDisplay(d);
  return (mapa[codigo / 8] >> (codigo % 8)) & 1;
}

pr::Bytes azar(std::size_t n) {
  std::mt19937 g(7);
  pr::Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(g());
  return b;
}

TEST(ProgramaX11, JpegTeclasPortapapelesYArchivosEnLosDosSentidos) {
  Programa prog;
  ASSERT_NE(prog.puerto, 0);
  const std::string pantalla = prog.x.pantalla();
  auto v = fixtures::VisorGuion::conectar(prog.puerto);
  auto b = v.entrar("246810", fixtures::hola_de_prueba(pr::capacidad::ARCHIVOS |
                                                       pr::capacidad::PORTAPAPELES));
  ASSERT_TRUE(b) << b.error().mostrar();
  EXPECT_EQ(b->codec, pr::codec::JPEG);
  EXPECT_EQ(b->capacidades & pr::capacidad::ARCHIVOS, pr::capacidad::ARCHIVOS);

  // A real JPEG of the whole screen.
  auto cuadro = v.esperar<pr::Cuadro>();
  ASSERT_TRUE(cuadro);
  tjhandle tj = tjInitDecompress();
  int ancho = 0, alto = 0, sub = 0, color = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, cuadro->jpeg.data(), cuadro->jpeg.size(), &ancho, &alto, &sub,
                                &color),
            0);
  tjDestroy(tj);
  EXPECT_EQ(ancho, 320);
  EXPECT_EQ(alto, 240);
  ASSERT_TRUE(v.enviar(pr::Listo{}));

  // KeyA is evdev 30, X keycode 38.
  ASSERT_TRUE(v.enviar(pr::Tecla{"KeyA", true}));
  EXPECT_TRUE(pruebas::esperar_que([&] { return tecla_abajo(pantalla, 38); }));
  ASSERT_TRUE(v.enviar(pr::Tecla{"KeyA", false}));
  EXPECT_TRUE(pruebas::esperar_que([&] { return !tecla_abajo(pantalla, 38); }));

  // The clipboard, both ways, with another X program on the host's display.
  ASSERT_TRUE(v.enviar(pr::Portapapeles{"desde el visor ñ"}));
  EXPECT_TRUE(pruebas::esperar_que([&] { return pruebas::leer_con_xclip(pantalla) == "desde el visor ñ"; }));
  {
    pruebas::XclipDueno otro(pantalla, "desde el anfitrión");
    auto copiado = v.esperar<pr::Portapapeles>();
    ASSERT_TRUE(copiado);
    EXPECT_EQ(copiado->texto, "desde el anfitrión");
  }

  // A file to the host: announced, sent in chunks, each acknowledged, then ended.
  const pr::Bytes subida = azar(100000);
  ASSERT_TRUE(v.enviar(pr::Archivo{1, "nota.bin", subida.size()}));
  for (std::size_t i = 0; i < subida.size(); i += 32768) {
    const auto fin = std::min(subida.size(), i + 32768);
    ASSERT_TRUE(v.enviar(pr::Trozo{1, pr::Bytes(subida.begin() + static_cast<long>(i),
                                                subida.begin() + static_cast<long>(fin))}));
  }
  ASSERT_TRUE(v.enviar(pr::ArchivoFin{1, ""}));
  const fs::path guardado = prog.carpeta / "recibidos" / "nota.bin";
  EXPECT_TRUE(pruebas::esperar_que([&] { return fs::exists(guardado) && fs::file_size(guardado) == subida.size(); }));
  {
    std::ifstream f(guardado, std::ios::binary);
    pr::Bytes leido((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(leido, subida);
  }

  // And one of the host's files to the viewer, acknowledging each chunk.
  const pr::Bytes bajada = azar(70000);
  const fs::path origen = prog.carpeta / "del-anfitrion.bin";
  std::ofstream(origen, std::ios::binary)
      .write(reinterpret_cast<const char*>(bajada.data()), static_cast<long>(bajada.size()));
  ASSERT_TRUE(v.enviar(pr::PedirArchivo{2, origen.string()}));
  pr::Bytes llegado;
  std::optional<pr::Archivo> anuncio;
  for (;;) {
    auto m = v.recibir();
    ASSERT_TRUE(m) << m.error().mostrar();
    if (auto* a = std::get_if<pr::Archivo>(&*m); a && a->id == 2) anuncio = *a;
    if (auto* t = std::get_if<pr::Trozo>(&*m); t && t->id == 2) {
      llegado.insert(llegado.end(), t->datos.begin(), t->datos.end());
      ASSERT_TRUE(v.enviar(pr::TrozoListo{2}));
    }
    if (std::holds_alternative<pr::Cuadro>(*m)) {
      ASSERT_TRUE(v.enviar(pr::Listo{}));
    }
    if (auto* f = std::get_if<pr::ArchivoFin>(&*m); f && f->id == 2) {
      EXPECT_EQ(f->error, "");
      break;
    }
  }
  ASSERT_TRUE(anuncio);
  EXPECT_EQ(anuncio->nombre, "del-anfitrion.bin");
  EXPECT_EQ(anuncio->tamano, bajada.size());
  EXPECT_EQ(llegado, bajada);
  ASSERT_TRUE(v.enviar(pr::Adios{}));
}

}  // namespace
