#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nucleo/entrada.h"
#include "tests/entrada/ventana_prueba.h"
#include "tests/fixtures/xvfb.h"

namespace {

using namespace nucleo;
using protocolo::Boton;
using protocolo::BotonRaton;
using protocolo::Raton;
using protocolo::Rueda;
using protocolo::Tecla;
using pruebas::EventoX;

class Inyeccion : public ::testing::Test {
 protected:
  fixtures::Xvfb x{1024, 768};
  pruebas::VentanaPrueba ventana{x.pantalla()};

  std::unique_ptr<entrada::Inyector> crear(captura::Zona z = {0, 0, 1024, 768}) {
    auto i = entrada::crear_inyector(z, {x.pantalla()});
    EXPECT_TRUE(i) << (i ? "" : i.error().mostrar());
    return i ? std::move(*i) : nullptr;
  }
};

TEST(TablaTeclas, NombresEscaneoYEvdev) {
  struct Caso {
    const char* nombre;
    std::uint16_t escaneo;
    std::uint16_t evdev;
  };
  const Caso casos[] = {
      {"KeyA", 0x1E, 30},         {"KeyZ", 0x2C, 44},         {"Digit0", 0x0B, 11},
      {"Escape", 0x01, 1},        {"IntlBackslash", 0x56, 86}, {"F11", 0x57, 87},
      {"F12", 0x58, 88},          {"PrintScreen", 0xE037, 99}, {"ArrowUp", 0xE048, 103},
      {"ArrowLeft", 0xE04B, 105}, {"Delete", 0xE053, 111},    {"NumpadEnter", 0xE01C, 96},
      {"NumpadDivide", 0xE035, 98}, {"NumpadEqual", 0x59, 117}, {"Numpad7", 0x47, 71},
      {"ControlRight", 0xE01D, 97}, {"AltRight", 0xE038, 100}, {"MetaLeft", 0xE05B, 125},
      {"MetaRight", 0xE05C, 126}, {"ContextMenu", 0xE05D, 127},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ASSERT_EQ(entrada::codigo_de_tecla(c.nombre), c.escaneo);
    EXPECT_EQ(entrada::evdev_de_escaneo(c.escaneo), c.evdev);
  }
  for (const char* sin : {"Pause", "F13", "keya", "AudioVolumeUp", ""})
    EXPECT_FALSE(entrada::codigo_de_tecla(sin)) << sin;
  EXPECT_EQ(entrada::intercambiar_meta("MetaLeft"), "ControlLeft");
  EXPECT_EQ(entrada::intercambiar_meta("ControlRight"), "MetaRight");
  EXPECT_EQ(entrada::intercambiar_meta("KeyV"), "KeyV");
}

TEST_F(Inyeccion, TeclasLleganConSuCodigoX) {
  auto i = crear();
  ASSERT_TRUE(i);
  const std::pair<const char*, unsigned> casos[] = {
      {"KeyA", 38},        {"ShiftLeft", 50},    {"ControlLeft", 37}, {"AltRight", 108},
      {"MetaLeft", 133},   {"ArrowUp", 111},     {"ArrowDown", 116},  {"Home", 110},
      {"PageDown", 117},   {"Insert", 118},      {"PrintScreen", 107}, {"NumpadEnter", 104},
      {"Numpad0", 90},     {"NumpadDecimal", 91}, {"NumpadDivide", 106}, {"F1", 67},
      {"Enter", 36},       {"Space", 65},        {"ContextMenu", 135},
  };
  for (const auto& [nombre, codigo] : casos) {
    SCOPED_TRACE(nombre);
    ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{nombre, true}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{nombre, false}));
    EXPECT_EQ(ventana.eventos(),
              (std::vector<EventoX>{{KeyPress, codigo}, {KeyRelease, codigo}}));
  }
  // A key without a row is no error and sends nothing.
  EXPECT_TRUE(i->aplicar_evento_entrada(Tecla{"Pause", true}));
  EXPECT_TRUE(ventana.eventos().empty());
}

TEST_F(Inyeccion, PunteroSobreLaZona) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Caso {
    captura::Zona zona;
    float x, y;
    std::pair<int, int> pixel;
  };
  const Caso casos[] = {
      {{0, 0, 1024, 768}, 1.0f, 1.0f, {1023, 767}},
      {{0, 0, 1024, 768}, 0.5f, 0.25f, {512, 192}},
      {{0, 0, 1024, 768}, -0.5f, 2.0f, {0, 767}},
      {{0, 0, 1024, 768}, nan, nan, {0, 0}},
      {{100, 50, 200, 100}, 0.0f, 0.0f, {100, 50}},
      {{100, 50, 200, 100}, 1.0f, 0.999f, {299, 149}},
      {{100, 50, 200, 100}, nan, 0.5f, {100, 100}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(testing::Message() << c.zona.x << "," << c.zona.y << " " << c.x << "," << c.y);
    auto i = crear(c.zona);
    ASSERT_TRUE(i);
    ASSERT_TRUE(i->aplicar_evento_entrada(Raton{c.x, c.y}));
    EXPECT_EQ(ventana.puntero(), c.pixel);
  }
}

TEST_F(Inyeccion, ElPunteroSigueElTamanoDeLaPantalla) {
  auto zona = std::make_shared<captura::ZonaCompartida>(captura::Zona{0, 0, 1024, 768});
  auto i = entrada::crear_inyector(zona, {x.pantalla()});
  ASSERT_TRUE(i);
  ASSERT_TRUE((*i)->aplicar_evento_entrada(Raton{1.0f, 1.0f}));
  EXPECT_EQ(ventana.puntero(), (std::pair{1023, 767}));
  zona->poner(captura::Zona{0, 0, 512, 384});
  ASSERT_TRUE((*i)->aplicar_evento_entrada(Raton{1.0f, 1.0f}));
  EXPECT_EQ(ventana.puntero(), (std::pair{511, 383}));
}

TEST_F(Inyeccion, BotonesYRueda) {
  auto i = crear();
  ASSERT_TRUE(i);
  ASSERT_TRUE(i->aplicar_evento_entrada(Raton{0.5f, 0.5f}));
  for (auto [b, n] : {std::pair{BotonRaton::Izquierdo, 1u}, {BotonRaton::Medio, 2u},
                      {BotonRaton::Derecho, 3u}}) {
    ASSERT_TRUE(i->aplicar_evento_entrada(Boton{b, true}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Boton{b, false}));
    EXPECT_EQ(ventana.eventos(), (std::vector<EventoX>{{ButtonPress, n}, {ButtonRelease, n}}));
  }
  const std::pair<Rueda, std::vector<unsigned>> ruedas[] = {
      {{0, 1}, {5}}, {{0, -2}, {4, 4}}, {{2, 0}, {7, 7}}, {{-1, 0}, {6}},
      {{1, 1}, {5, 7}},  // vertical first
      {{0, 0}, {}},
  };
  for (const auto& [r, botones] : ruedas) {
    SCOPED_TRACE(testing::Message() << r.dx << "," << r.dy);
    ASSERT_TRUE(i->aplicar_evento_entrada(r));
    std::vector<EventoX> esperado;
    for (auto b : botones) {
      esperado.push_back({ButtonPress, b});
      esperado.push_back({ButtonRelease, b});
    }
    EXPECT_EQ(ventana.eventos(), esperado);
  }
  // However far one message turns the wheel, each axis gives at most its cap of notches.
  ASSERT_TRUE(i->aplicar_evento_entrada(Rueda{-32768, 32767}));
  std::vector<EventoX> tope;
  for (unsigned b : {5u, 6u}) {
    for (int k = 0; k < entrada::MUESCAS_POR_RUEDA; ++k) {
      tope.push_back({ButtonPress, b});
      tope.push_back({ButtonRelease, b});
    }
  }
  EXPECT_EQ(ventana.eventos(), tope);
  // Messages that are not input are accepted and do nothing.
  EXPECT_TRUE(i->aplicar_evento_entrada(protocolo::Listo{}));
  EXPECT_TRUE(ventana.eventos().empty());
}

TEST_F(Inyeccion, LoApretadoSeSueltaAlFinal) {
  {
    auto i = crear();
    ASSERT_TRUE(i);
    ASSERT_TRUE(i->aplicar_evento_entrada(Raton{0.5f, 0.5f}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{"ShiftLeft", true}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{"KeyQ", true}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{"KeyQ", false}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{"ArrowLeft", true}));
    ASSERT_TRUE(i->aplicar_evento_entrada(Boton{BotonRaton::Derecho, true}));
    EXPECT_EQ(ventana.teclas_abajo(), (std::vector<int>{50, 113}));
    ventana.eventos();
  }
  auto ev = ventana.eventos();
  std::sort(ev.begin(), ev.end(), [](auto a, auto b) { return a.detalle < b.detalle; });
  EXPECT_EQ(ev, (std::vector<EventoX>{{ButtonRelease, 3}, {KeyRelease, 50}, {KeyRelease, 113}}));
  EXPECT_TRUE(ventana.teclas_abajo().empty());
}

TEST_F(Inyeccion, SoltarTodoVaciaLosConjuntos) {
  auto i = crear();
  ASSERT_TRUE(i);
  ASSERT_TRUE(i->aplicar_evento_entrada(Tecla{"ControlLeft", true}));
  i->soltar_todo();
  EXPECT_EQ(ventana.eventos(), (std::vector<EventoX>{{KeyPress, 37}, {KeyRelease, 37}}));
  i.reset();  // nothing is released twice
  EXPECT_TRUE(ventana.eventos().empty());
}

TEST(InyeccionSinXtest, EsUnErrorDeControl) {
  fixtures::Xvfb x{320, 240, {"-extension", "XTEST"}};
  auto i = entrada::crear_inyector(captura::Zona{0, 0, 320, 240}, {x.pantalla()});
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().tipo, ErrorNucleo::Tipo::Control);
  EXPECT_EQ(i.error().mostrar(),
            "no se pudo controlar este equipo: la pantalla X no tiene la extensión XTEST");
}

}  // namespace
