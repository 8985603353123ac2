#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "nucleo/entrada.h"
#include "nucleo/registro.h"
#include "tests/entrada/ventana_prueba.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/sin_hilos.h"
#include "tests/fixtures/xvfb.h"

namespace {

using namespace nucleo;
using protocolo::Tecla;

class Diagnostico : public ::testing::Test {
 protected:
  fixtures::Xvfb x{320, 240};
  pruebas::VentanaPrueba ventana{x.pantalla()};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lineas;

  void SetUp() override {
    registro::instalar_sumidero([this](registro::Nivel n, std::string_view objetivo, std::string_view t) {
      if (objetivo != "tolva_nucleo::entrada::x11" || n != registro::Nivel::Info) return;
      std::lock_guard l(m);
      lineas.emplace_back(t);
      cv.notify_all();
    });
  }
  void TearDown() override { registro::instalar_sumidero({}); }

  std::string linea(std::size_t n) {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return lineas.size() >= n; }));
    return lineas.size() >= n ? lineas[n - 1] : std::string();
  }

  void teclas(entrada::Inyector& i, std::initializer_list<Tecla> lista) {
    for (const auto& t : lista) ASSERT_TRUE(i.aplicar_evento_entrada(t));
  }
};

TEST_F(Diagnostico, UnaLineaPorCtrlCXVInyectado) {
  auto i = entrada::crear_inyector(captura::Zona{0, 0, 320, 240}, {x.pantalla()});
  ASSERT_TRUE(i);
  teclas(**i, {{"ControlLeft", true}, {"KeyC", true}});
  // The program in front copies: it takes the selection.
  Display* d = ventana.pantalla();
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), ventana.ventana(), CurrentTime);
  XSync(d, False);
  EXPECT_EQ(linea(1), "Ctrl+C en test_entrada: el portapapeles cambió (dueño: test_entrada)");

  // A release, and Ctrl with Alt, are no copy; then a copy that changes nothing.
  teclas(**i, {{"KeyC", false}, {"AltRight", true}, {"KeyX", true}, {"KeyX", false},
               {"AltRight", false}, {"KeyC", true}, {"KeyC", false}});
  EXPECT_EQ(linea(2),
            "Ctrl+C en test_entrada: el portapapeles no cambió en 500 ms (dueño: test_entrada)");

  // A paste of what another program offers.
  fixtures::Proceso xclip("xclip", {"-display", x.pantalla(), "-selection", "clipboard", "-quiet",
                                    "-i", "/dev/null"});
  ASSERT_TRUE(pruebas::esperar_dueno_distinto(d, ventana.ventana()));
  teclas(**i, {{"ControlRight", true}, {"KeyV", true}});
  EXPECT_THAT(linea(3), testing::MatchesRegex(
                            "Ctrl\\+V en test_entrada: el portapapeles tiene [0-9]+ formatos "
                            "\\(dueño: la ventana 0x[0-9a-f]+\\)"));
  std::lock_guard l(m);
  EXPECT_EQ(lineas.size(), 3u);
}

TEST_F(Diagnostico, SinHiloParaRevisarLaTeclaLlegaIgual) {
  // Without a thread the check is dropped with a line; the keys still go in.
  const int r = fixtures::en_hijo_sin_hilos([&] {
    std::vector<std::string> vistas;
    registro::instalar_sumidero([&](registro::Nivel n, std::string_view, std::string_view t) {
      if (n == registro::Nivel::Debug) vistas.emplace_back(t);
    });
    auto i = entrada::crear_inyector(captura::Zona{0, 0, 320, 240}, {x.pantalla()});
    if (!i) return 2;
    for (const Tecla& t : {Tecla{"ControlLeft", true}, Tecla{"KeyC", true}, Tecla{"KeyC", false},
                           Tecla{"ControlLeft", false}})
      if (!(*i)->aplicar_evento_entrada(t)) return 3;
    if (vistas.size() != 1 || vistas[0].rfind("no se pudo revisar el portapapeles: ", 0) != 0) return 4;
    return 0;
  });
  EXPECT_EQ(r, 0);
  const auto eventos = ventana.eventos();
  ASSERT_EQ(eventos.size(), 4u);
  EXPECT_EQ(eventos[1].tipo, KeyPress);
  EXPECT_EQ(eventos[2].tipo, KeyRelease);
}

}  // namespace
