#include <gtest/gtest.h>

#include "nucleo/portapapeles.h"
#include "nucleo/registro.h"
#include "tests/fixtures/sin_hilos.h"
#include "tests/fixtures/xvfb.h"
#include "tests/portapapeles/otro_programa.h"

namespace {

using namespace nucleo::portapapeles;
using pruebas::leer_con_xclip;
using pruebas::XclipDueno;

// A text of `largo` bytes with two- and three-byte characters in it.
std::string texto_largo(std::size_t largo) {
  std::string t;
  const std::string trozos[] = {"año ", "€uro ", "línea\n", "plain text "};
  for (std::size_t i = 0; t.size() < largo; ++i) t += trozos[i % 4];
  while (t.size() > largo) t.pop_back();
  while (!nucleo::protocolo::es_utf8(t)) t.back() = 'x';
  return t;
}

class PortapapelesX11 : public ::testing::Test {
 protected:
  fixtures::Xvfb x{320, 240};
  Tiempos tiempos{std::chrono::milliseconds(50), std::chrono::milliseconds(300),
                  std::chrono::milliseconds(5000)};

  std::unique_ptr<PortapapelesLocal> abrir() {
    auto p = abrir_x11(x.pantalla(), tiempos);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(PortapapelesX11, OtroProgramaLeeLoQuePonemos) {
  auto p = abrir();
  for (const std::string& texto : {std::string("hola"), std::string("ñandú ✓ 日本語"),
                                   texto_largo(LARGO_MAXIMO)}) {
    SCOPED_TRACE(texto.size());
    ASSERT_TRUE(p->poner(texto));
    EXPECT_EQ(leer_con_xclip(x.pantalla()), texto);
    EXPECT_EQ(p->leer(), texto);  // our own owner answers our own reader too
  }
}

TEST_F(PortapapelesX11, LeemosLoQuePoneOtroPrograma) {
  auto p = abrir();
  for (const std::string& texto : {std::string("copiado"), std::string("€ y ü"),
                                   texto_largo(LARGO_MAXIMO), texto_largo(2000000)}) {
    SCOPED_TRACE(texto.size());
    XclipDueno otro(x.pantalla(), texto);
    EXPECT_EQ(p->leer(), texto);
  }
}

TEST_F(PortapapelesX11, LoQueNoEsTexto) {
  auto p = abrir();
  EXPECT_EQ(p->leer(), std::unexpected(FalloLectura::NoDisponible));  // nobody owns it
  {
    XclipDueno imagen(x.pantalla(), "\x89PNG....", "image/png");
    EXPECT_EQ(p->leer(), std::unexpected(FalloLectura::NoDisponible));
  }
  {
    XclipDueno malo(x.pantalla(), "ab\xff\xfe");
    EXPECT_EQ(p->leer(), std::unexpected(FalloLectura::NoDisponible));
  }
  {
    XclipDueno con_cero(x.pantalla(), std::string("antes\0después", 14));
    EXPECT_EQ(p->leer(), "antes");
  }
}

TEST_F(PortapapelesX11, DuenoQueNoContestaEstaOcupado) {
  auto p = abrir();
  pruebas::DuenoMudo mudo(x.pantalla());
  EXPECT_EQ(p->leer(), std::unexpected(FalloLectura::Ocupado));
}

TEST_F(PortapapelesX11, LaSecuenciaCuentaLosCambiosDeDueno) {
  auto p = abrir();
  const auto s0 = p->secuencia();
  ASSERT_TRUE(s0);
  EXPECT_EQ(p->secuencia(), s0);
  std::optional<std::uint32_t> s1;
  {
    XclipDueno otro(x.pantalla(), "uno");
    s1 = p->secuencia();
    EXPECT_NE(s1, s0);
    EXPECT_EQ(p->secuencia(), s1);
  }
  ASSERT_TRUE(p->poner("dos"));
  const auto s2 = p->secuencia();
  EXPECT_NE(s2, s1);
  ASSERT_TRUE(p->poner("dos"));  // the same text again is a new state
  EXPECT_NE(p->secuencia(), s2);
}

TEST_F(PortapapelesX11, AlCerrarElGestorSeQuedaConLaCopia) {
  {
    auto p = abrir();
    ASSERT_TRUE(p->poner("sin gestor"));
  }  // nobody keeps it
  EXPECT_EQ(leer_con_xclip(x.pantalla()), std::nullopt);
  pruebas::GestorPortapapeles gestor(x.pantalla());
  {
    auto p = abrir();
    ASSERT_TRUE(p->poner("lo último que llegó"));
    ASSERT_TRUE(p->poner("lo último que llegó ✓"));  // the first owner goes without asking
  }
  EXPECT_EQ(leer_con_xclip(x.pantalla()), "lo último que llegó ✓");
}

TEST_F(PortapapelesX11, SinHiloQueLoSirvaNoSeQuedaElTexto) {
  // Our text is served by a thread of its own: without one, poner fails with its warning and
  // the clipboard goes on being read.
  XclipDueno otro(x.pantalla(), "de otro");
  const int r = fixtures::en_hijo_sin_hilos([&] {
    std::vector<std::string> avisos;
    nucleo::registro::instalar_sumidero(
        [&](nucleo::registro::Nivel n, std::string_view, std::string_view t) {
          if (n == nucleo::registro::Nivel::Warn) avisos.emplace_back(t);
        });
    auto p = abrir_x11(x.pantalla(), tiempos);
    if (!p) return 2;
    if ((*p)->poner("nuestro")) return 3;
    if (avisos.size() != 1 ||
        avisos[0].rfind("no se pudo dejar en el portapapeles lo que se copió en el otro equipo: ", 0) != 0)
      return 4;
    return (*p)->leer() == "de otro" ? 0 : 5;
  });
  EXPECT_EQ(r, 0);
}

TEST(PortapapelesSinPantalla, EsUnError) {
  auto p = abrir_x11(":59999");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().tipo, nucleo::ErrorNucleo::Tipo::Control);
  EXPECT_EQ(proveedor_x11(":59999")(), nullptr);
}

}  // namespace
