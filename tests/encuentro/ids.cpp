#include "encuentro/ids.h"

#include <gtest/gtest.h>

namespace encuentro {
namespace {

TEST(LeerId, TablaDeTextos) {
  struct Caso {
    std::string texto;
    std::optional<IdEquipo> id;
  };
  const Caso casos[] = {
      {"123 456 789", 123456789},
      {"123456789", 123456789},
      {"\t123456789\n", 123456789},
      {"123\u00a0456\u00a0789", 123456789},        // no-break spaces
      {"\u3000123\u2009456\u202f789\u2029", 123456789},  // ideographic, thin, narrow, separator
      {"1 2 3 4 5 6 7 8 9", 123456789},
      {"\u0085100000000\u1680", 100000000},
      {"999999999", 999999999},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"012345678", std::nullopt},
      {"123-456-789", std::nullopt},
      {"123.456.789", std::nullopt},
      {"12345678a", std::nullopt},
      {"\uff11\uff12\uff13456789", std::nullopt},  // full-width digits
      {"123\u200b456789", std::nullopt},            // zero-width space is not white space
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(leer_id(c.texto), c.id) << c.texto;
}

TEST(MostrarId, GruposDesdeLaIzquierda) {
  EXPECT_EQ(mostrar_id(123456789), "123 456 789");
  EXPECT_EQ(mostrar_id(100000000), "100 000 000");
  EXPECT_EQ(mostrar_id(1234), "123 4");
  EXPECT_EQ(mostrar_id(0), "0");
}

TEST(Hex, IdaYVuelta) {
  EXPECT_EQ(desde_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(desde_hex("0a1B"), (std::vector<std::uint8_t>{0x0a, 0x1b}));
  EXPECT_EQ(desde_hex("ff00"), (std::vector<std::uint8_t>{0xff, 0x00}));
  for (const char* malo : {"0a1", "0g", "0x0a", " 0a", "0a ", "+0a", "-0"})
    EXPECT_EQ(desde_hex(malo), std::nullopt) << malo;
  const std::vector<std::uint8_t> bytes{0x0a, 0x1b, 0x00, 0xff};
  EXPECT_EQ(a_hex(bytes), "0a1b00ff");
  EXPECT_EQ(a_hex({}), "");
}

TEST(Hex, ClaveDeTreintaYDosBytes) {
  const std::string d64(64, 'a');
  auto clave = leer_clave_hex(d64);
  ASSERT_TRUE(clave);
  for (auto b : *clave) EXPECT_EQ(b, 0xaa);
  EXPECT_EQ(leer_clave_hex(std::string(62, 'a')), std::nullopt);
  EXPECT_EQ(leer_clave_hex(std::string(66, 'a')), std::nullopt);
  EXPECT_EQ(leer_clave_hex(std::string(63, 'a') + "g"), std::nullopt);
}

Identidad identidad_de_ejemplo() {
  Identidad i;
  i.id = 123456789;
  for (std::size_t k = 0; k < i.clave.size(); ++k) i.clave[k] = static_cast<std::uint8_t>(k * 7 + 1);
  return i;
}

TEST(Identidad, EscribirYLeer) {
  const Identidad i = identidad_de_ejemplo();
  const std::string texto = escribir_identidad(i);
  EXPECT_EQ(texto, "123456789 " + a_hex(i.clave));
  EXPECT_EQ(leer_identidad(texto), i);
  EXPECT_EQ(leer_identidad(" \u00a0" + texto + "\r\n\u3000"), i);

  // Upper-case key is read, and written back in lower case.
  std::string mayusculas = texto;
  for (auto& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto leida = leer_identidad(mayusculas);
  ASSERT_TRUE(leida);
  EXPECT_EQ(escribir_identidad(*leida), texto);
}

TEST(Identidad, TextosQueNoSonIdentidad) {
  const std::string clave = a_hex(identidad_de_ejemplo().clave);
  for (const std::string& malo : {
           std::string("123456789  ") + clave,         // two spaces
           std::string("123456789 ") + clave + " x",   // text after the key
           std::string("123456789\t") + clave,         // tab is not the separator
           std::string("123456789"),                   // no key
           std::string("12345678 ") + clave,           // short ID
           std::string(clave + " 123456789"),          // key first
           std::string("123456789 ") + clave.substr(2),
       })
    EXPECT_EQ(leer_identidad(malo), std::nullopt) << malo;
}

}  // namespace
}  // namespace encuentro
