// Safe names of announced files and the choice of a free destination name.
#include <sys/stat.h>

#include "tests/archivos/comun.h"

namespace {

using namespace prueba;

std::string repetir(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(NombreSeguro, Tabla) {
  struct Caso {
    std::string anunciado;
    std::string seguro;
  };
  const Caso casos[] = {
      {"foto.jpg", "foto.jpg"},
      {"..\\..\\datos.exe", "datos.exe"},
      {"../x", "x"},
      {"/etc/x", "x"},
      {"dir/", "archivo"},
      {"..", "archivo"},
      {"...", "archivo"},
      {".", "archivo"},
      {"", "archivo"},
      {"  .informe.txt. . ", "informe.txt"},
      {"a<b>:c", "a_b__c"},
      {"\"|?*", "____"},
      {std::string("a\0b", 3), "a_b"},
      {"a\tb\x7f" "c", "a_b_c"},
      {"a\xc2\x85z", "a_z"},                       // U+0085, a C1 control
      {"\xe3\x80\x80 nombre.txt\xc2\xa0", "nombre.txt"},  // ideographic and no-break spaces
      {"nota.txt ...", "nota.txt"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},           // a byte that is not UTF-8
      {"año 2026.pdf", "año 2026.pdf"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(ar::nombre_seguro(c.anunciado), c.seguro) << "anunciado: " << c.anunciado;
}

TEST(NombreSeguro, SeCortaEnCaracteresYEnBytes) {
  // ASCII: 200 characters.
  EXPECT_EQ(ar::nombre_seguro(std::string(300, 'a')), std::string(200, 'a'));
  // Two-byte characters: 200 of them would not fit a Linux file name with " (n)" and
  // ".parte"; the cut keeps whole characters.
  std::string largo = ar::nombre_seguro(repetir("ñ", 300));
  EXPECT_EQ(largo, repetir("ñ", 118));
  // Four-byte characters are never split.
  std::string emojis = ar::nombre_seguro(repetir("\xf0\x9f\x93\x81", 300));
  EXPECT_EQ(emojis, repetir("\xf0\x9f\x93\x81", 59));
  EXPECT_TRUE(pr::es_utf8(emojis));
}

TEST(NombreSeguro, ElNombreMasLargoSeGuardaDeVerdad) {
  CarpetaTemporal c;
  std::string nombre = ar::nombre_seguro(repetir("ñ", 300) + ".txt");
  escribir(c / nombre, "ya estaba");
  auto d = ar::preparar_destino(c.ruta(), nombre);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ruta_final.filename().string(), nombre + " (2)");
  EXPECT_TRUE(fs::exists(d->ruta_parte));
}

TEST(PrepararDestino, EligeElPrimerNombreLibre) {
  CarpetaTemporal c;
  auto primero = ar::preparar_destino(c.ruta(), "foto.jpg");
  ASSERT_TRUE(primero) << primero.error();
  EXPECT_EQ(primero->ruta_final, c / "foto.jpg");
  EXPECT_EQ(primero->ruta_parte, c / "foto.jpg.parte");
  EXPECT_TRUE(fs::is_regular_file(c / "foto.jpg.parte"));

  // foto.jpg.parte exists: the next one is foto (2).jpg, then foto (3).jpg.
  auto segundo = ar::preparar_destino(c.ruta(), "foto.jpg");
  ASSERT_TRUE(segundo);
  EXPECT_EQ(segundo->ruta_final, c / "foto (2).jpg");
  escribir(c / "foto (3).jpg", "ya estaba");
  auto tercero = ar::preparar_destino(c.ruta(), "foto.jpg");
  ASSERT_TRUE(tercero);
  EXPECT_EQ(tercero->ruta_final, c / "foto (4).jpg");

  struct Caso {
    std::string existente, nombre, elegido;
  };
  const Caso casos[] = {
      {"informe", "informe", "informe (2)"},
      {".bashrc", ".bashrc", ".bashrc (2)"},  // a leading dot is not an extension
      {"a.tar.gz", "a.tar.gz", "a.tar (2).gz"},
  };
  for (const auto& k : casos) {
    escribir(c / k.existente, "x");
    auto d = ar::preparar_destino(c.ruta(), k.nombre);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->ruta_final.filename(), k.elegido);
  }
}

TEST(PrepararDestino, CreaLaCarpetaYNoEscribeAtravesDeEnlaces) {
  CarpetaTemporal c;
  fs::path dentro = c / "a" / "b";
  // A ".parte" that is a link (even a dangling one) takes the name: nothing is written
  // where it points.
  fs::create_directories(dentro);
  fs::create_symlink(c / "blanco", dentro / "x.bin.parte");
  auto d = ar::preparar_destino(dentro, "x.bin");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ruta_final, dentro / "x (2).bin");
  EXPECT_FALSE(fs::exists(c / "blanco"));

  auto nueva = ar::preparar_destino(c / "nueva" / "honda", "y");
  ASSERT_TRUE(nueva) << nueva.error();
  EXPECT_TRUE(fs::is_regular_file(c / "nueva" / "honda" / "y.parte"));
}

TEST(PrepararDestino, FallaConLaCausa) {
  CarpetaTemporal c;
  escribir(c / "archivo", "no es carpeta");
  auto d = ar::preparar_destino(c / "archivo" / "sub", "x");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().empty());
}

}  // namespace
