#include "nucleo/protocolo.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace nucleo;
using namespace nucleo::protocolo;

namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

Bytes con_texto(Bytes b, std::string_view t) {
  escribir_texto(b, t);
  return b;
}

Bytes mas(Bytes a, std::initializer_list<int> b) {
  for (int x : b) a.push_back(static_cast<std::uint8_t>(x));
  return a;
}

Mensaje dec_ok(Bytes b) {
  auto m = decodificar_mensaje(std::move(b));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().mostrar());
  return m ? *m : Mensaje{Adios{}};
}

std::string dec_error(Bytes b) {
  auto m = decodificar_mensaje(std::move(b));
  if (m) return "decodificó " + depurar(*m);
  EXPECT_EQ(m.error().tipo, ErrorNucleo::Tipo::Protocolo);
  return m.error().mostrar();
}

}  // namespace

TEST(Protocolo, TodaVarianteVuelveIgual) {
  float nan = std::bit_cast<float>(0x7FC01234u);
  std::vector<Mensaje> casos = {
      Apreton{4, B({0x41, 0xFF, 0x00, 0xC0, 0x80})},
      Hola{"visor ñandú", 3, 2, 11},
      Bienvenida{"anfitrión", 1920, 1080, 2, 15},
      Rechazo{"Código incorrecto."},
      Cuadro{B({0xFF, 0xD8, 0xFF})},
      Cuadro{},
      Video{true, B({0, 0, 0, 1, 0x67})},
      Video{false, {}},
      PedirClave{},
      Listo{},
      Raton{-0.5f, nan},
      Raton{std::numeric_limits<float>::infinity(), -0.0f},
      Boton{BotonRaton::Derecho, true},
      Rueda{-1, 32767},
      Tecla{"ControlLeft", false},
      Adios{},
      Archivo{7, "informe.pdf", 0xFFFFFFFFFFULL},
      Trozo{0xDEADBEEF, Bytes(1000, 0xAB)},
      TrozoListo{3},
      ArchivoFin{3, ""},
      ArchivoFin{4, "disco lleno"},
      PedirCarpeta{"C:\\Usuarios"},
      Carpeta{"/home/ana", "/home", {{"a", true, 0}, {"b.txt", false, 12345}}, ""},
      Carpeta{"/x", "", {}, "no existe"},
      PedirArchivo{9, "/home/ana/b.txt"},
      Bloqueo{MotivoBloqueo::Protegida},
      CtrlAltSupr{},
      Portapapeles{"hola\nmundo € 😀"},
  };
  std::vector<bool> vistas(std::variant_size_v<Mensaje>);
  for (const auto& m : casos) {
    vistas[m.index()] = true;
    auto bytes = codificar_mensaje(m);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ((*bytes)[0], etiqueta(m));
    auto vuelta = decodificar_mensaje(*bytes);
    ASSERT_TRUE(vuelta.has_value()) << depurar(m) << ": " << vuelta.error().mostrar();
    EXPECT_EQ(*vuelta, m) << depurar(m) << " -> " << depurar(*vuelta);
  }
  for (std::size_t i = 0; i < vistas.size(); ++i) EXPECT_TRUE(vistas[i]) << "variante " << i;
}

TEST(Protocolo, BytesExactosEnElCable) {
  // Fields in wire order, big-endian; Carpeta carries its error before the entries.
  EXPECT_EQ(*codificar_mensaje(Rueda{-2, 258}), B({7, 0xFF, 0xFE, 0x01, 0x02}));
  EXPECT_EQ(*codificar_mensaje(Raton{1.0f, -2.0f}),
            B({5, 0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}));
  EXPECT_EQ(*codificar_mensaje(Carpeta{"r", "p", {{"n", true, 1}}, "e"}),
            B({19, 0, 1, 'r', 0, 1, 'p', 0, 1, 'e', 0, 1, 0, 1, 'n', 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(*codificar_mensaje(Hola{"v", 2, 0, 0}), B({1, 0, 1, 'v', 2, 0, 0}));
  EXPECT_EQ(*codificar_mensaje(Trozo{1, B({9})}), B({15, 0, 0, 0, 1, 9}));
}

TEST(Protocolo, CasosDeDecodificacion) {
  struct Caso {
    const char* que;
    Bytes entrada;
    Mensaje esperado;
  };
  std::vector<Caso> casos = {
      {"hola sin opcionales", mas(con_texto(B({1}), "v"), {2}), Hola{"v", 2, 0, 0}},
      {"bienvenida sin capacidades", mas(con_texto(B({2}), "a"), {0, 0, 0, 1, 0, 0, 0, 2, 1}),
       Bienvenida{"a", 1, 2, 1, 0}},
      {"video clave vacío", B({12, 1}), Video{true, {}}},
      {"video con bool 7", B({12, 7, 5}), Video{true, B({5})}},
      {"bloqueo 7 es ninguno", B({21, 7}), Bloqueo{MotivoBloqueo::Ninguno}},
      {"bloqueo 1", B({21, 1}), Bloqueo{MotivoBloqueo::Administrador}},
      {"adios con sobrante", B({9, 1, 2, 3}), Adios{}},
      {"rueda negativa", B({7, 0xFF, 0xFF, 0x80, 0x00}), Rueda{-1, -32768}},
      {"boton presionado distinto de 1", B({6, 2, 9}), Boton{BotonRaton::Derecho, true}},
      {"apreton con bytes no UTF-8", B({10, 0, 4, 0, 2, 0xFF, 0xC0}), Apreton{4, B({0xFF, 0xC0})}},
      {"carpeta vacía", B({19, 0, 0, 0, 0, 0, 0, 0, 0}), Carpeta{}},
      {"cuadro vacío", B({4}), Cuadro{}},
      {"portapapeles vacío", B({23}), Portapapeles{}},
  };
  for (auto& c : casos) EXPECT_EQ(dec_ok(c.entrada), c.esperado) << c.que;
}

TEST(Protocolo, ErroresDeDecodificacion) {
  struct Caso {
    Bytes entrada;
    const char* texto;
  };
  Bytes carpeta_corta = B({19, 0, 0, 0, 0, 0, 0, 0, 2});  // two entries announced, none there
  Bytes texto_largo_falso = B({3, 0, 10, 'a'});
  std::vector<Caso> casos = {
      {{}, "mensaje inválido: mensaje vacío"},
      {B({12}), "mensaje inválido: mensaje cortado"},
      {B({0}), "mensaje inválido: tipo desconocido: 0"},
      {B({24}), "mensaje inválido: tipo desconocido: 24"},
      {B({255, 1}), "mensaje inválido: tipo desconocido: 255"},
      {B({6, 3, 1}), "mensaje inválido: botón desconocido: 3"},
      {B({6, 0}), "mensaje inválido: mensaje cortado"},
      {B({15, 0, 0, 1}), "mensaje inválido: mensaje cortado"},
      {B({5, 0, 0, 0, 0, 0, 0, 0}), "mensaje inválido: mensaje cortado"},
      {B({14, 0, 0, 0, 1, 0, 1, 'x', 0, 0, 0}), "mensaje inválido: mensaje cortado"},
      {carpeta_corta, "mensaje inválido: mensaje cortado"},
      {texto_largo_falso, "mensaje inválido: mensaje cortado"},
      {B({1}), "mensaje inválido: mensaje cortado"},
      {B({10, 0, 4}), "mensaje inválido: mensaje cortado"},
      {B({23, 0xC3}), "mensaje inválido: texto que no es UTF-8"},
      {B({3, 0, 2, 0xC0, 0xAF}), "mensaje inválido: texto que no es UTF-8"},
  };
  for (auto& c : casos) EXPECT_EQ(dec_error(c.entrada), c.texto);
}

TEST(Protocolo, Utf8Estricto) {
  struct Caso {
    Bytes bytes;
    bool valido;
  };
  std::vector<Caso> casos = {
      {B({'a', 'b'}), true},
      {B({0xC3, 0xB1}), true},                   // ñ
      {B({0xE2, 0x82, 0xAC}), true},             // €
      {B({0xF0, 0x9F, 0x98, 0x80}), true},       // 😀
      {B({0xF4, 0x8F, 0xBF, 0xBF}), true},       // U+10FFFF
      {B({0xEF, 0xBF, 0xBF}), true},             // U+FFFF
      {B({0xC0, 0x80}), false},                  // overlong NUL
      {B({0xC1, 0xBF}), false},                  // overlong
      {B({0xE0, 0x80, 0xAF}), false},            // overlong '/'
      {B({0xF0, 0x8F, 0xBF, 0xBF}), false},      // overlong U+FFFF
      {B({0xED, 0xA0, 0x80}), false},            // surrogate D800
      {B({0xED, 0xBF, 0xBF}), false},            // surrogate DFFF
      {B({0xF4, 0x90, 0x80, 0x80}), false},      // above U+10FFFF
      {B({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
      {B({0x80}), false},                        // lone continuation
      {B({0xE2, 0x82}), false},                  // cut short
      {B({0xE2, 'a', 0xAC}), false},
  };
  for (auto& c : casos) {
    std::string s(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(es_utf8(s), c.valido) << testing::PrintToString(c.bytes);
  }
}

TEST(Protocolo, CamposGrandesReusanElBuffer) {
  Bytes payload(100000, 7);
  payload[0] = 15;
  const std::uint8_t* antes = payload.data();
  auto m = decodificar_mensaje(std::move(payload));
  ASSERT_TRUE(m.has_value());
  const auto& t = std::get<Trozo>(*m);
  EXPECT_EQ(t.datos.size(), 100000u - 5);
  EXPECT_EQ(t.datos.data(), antes);
}

TEST(Protocolo, LimitesDelCodificador) {
  std::string largo(LARGO_MAXIMO_TEXTO, 'x');
  EXPECT_TRUE(codificar_mensaje(Rechazo{largo}).has_value());
  EXPECT_FALSE(codificar_mensaje(Rechazo{largo + "x"}).has_value());
  EXPECT_FALSE(codificar_mensaje(Apreton{4, Bytes(LARGO_MAXIMO_TEXTO + 1)}).has_value());
  Carpeta c;
  c.entradas.resize(ENTRADAS_MAXIMAS + 1);
  EXPECT_FALSE(codificar_mensaje(c).has_value());
  c.entradas.resize(ENTRADAS_MAXIMAS);
  auto b = codificar_mensaje(c);
  ASSERT_TRUE(b.has_value());
  auto vuelta = decodificar_mensaje(*b);
  ASSERT_TRUE(vuelta.has_value());
  EXPECT_EQ(std::get<Carpeta>(*vuelta).entradas.size(), ENTRADAS_MAXIMAS);
  // Bulk fields travel in rest fields and are not bound by the u16 limit.
  EXPECT_TRUE(codificar_mensaje(Portapapeles{std::string(1 << 20, 'a')}).has_value());
}

TEST(Protocolo, TextoDeDepuracion) {
  EXPECT_EQ(depurar(Adios{}), "Adios");
  EXPECT_EQ(depurar(Hola{"v\"1", 3, 2, 11}),
            "Hola { nombre: \"v\\\"1\", codecs: 3, sistema: 2, capacidades: 11 }");
  EXPECT_EQ(depurar(Boton{BotonRaton::Medio, true}), "Boton { boton: Medio, presionado: true }");
  EXPECT_EQ(depurar(Bloqueo{MotivoBloqueo::Administrador}), "Bloqueo { motivo: Administrador }");
  EXPECT_EQ(depurar(Apreton{4, B({65, 1})}), "Apreton { version: 4, parte: <2 bytes> [65, 1] }");
  // A peer's megabytes never reach a log line whole.
  auto grande = depurar(Video{true, Bytes(5'000'000, 9)});
  EXPECT_LT(grande.size(), 200u);
  EXPECT_NE(grande.find("<5000000 bytes>"), std::string::npos);
  auto texto = depurar(Portapapeles{std::string(1 << 20, 'a')});
  EXPECT_LT(texto.size(), 200u);
  auto carpeta = depurar(Carpeta{"r", "p", std::vector<EntradaCarpeta>(1000), ""});
  EXPECT_LT(carpeta.size(), 2000u);
  EXPECT_NE(carpeta.find("<1000 entradas>"), std::string::npos);
}
