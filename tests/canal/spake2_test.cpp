// SPAKE2, HKDF and key derivation against fixed vectors. The SPAKE2 vectors come from
// python3-spake2 (SPAKE2_A / SPAKE2_B, ParamsEd25519) fed the same scalars; see
// tests/fixtures/par_canal.py ("vectores") for how they were produced.

#include <gtest/gtest.h>

#include <array>

#include "nucleo/canal.h"
#include "nucleo/etiquetas.h"
#include "nucleo/hkdf.h"
#include "nucleo/spake2.h"
#include "tests/canal/hex.h"

namespace {

using namespace nucleo;
using prueba_canal::a_hex;
using prueba_canal::de_hex;
using spake2::Lado;
using spake2::Spake2;

std::span<const std::uint8_t> sv(std::string_view s) { return canal::bytes_de(s); }

std::array<std::uint8_t, 32> escalar(std::uint8_t primero) {
  std::array<std::uint8_t, 32> e;
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(primero + i);
  return e;
}

Spake2 lado(Lado l, std::string_view clave, std::uint8_t primero) {
  auto s = Spake2::iniciar(l, sv(clave), sv(etiquetas::IDENTIDAD_VISOR),
                           sv(etiquetas::IDENTIDAD_ANFITRION), escalar(primero));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

Spake2 al_azar(Lado l, std::string_view clave) {
  auto s = Spake2::iniciar(l, sv(clave), sv(etiquetas::IDENTIDAD_VISOR),
                           sv(etiquetas::IDENTIDAD_ANFITRION));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

constexpr std::string_view MENSAJE_A =
    "41724f14ba65e3694560f7690659834fdde23f61c7b4f22b145cf1bcd5d442953e";
constexpr std::string_view MENSAJE_B =
    "4298ef1a9c12c22b01ceb89b9e66fc5d5b4e4321736ff5d84fe6064600e4cc3cf9";
constexpr std::string_view CLAVE_COMUN =
    "07d8eea390617cdb8bc8a3c3247d9b5a606d7302f1549007877e13d9c4e66ac4";

TEST(Spake2, VectoresFijosDePythonSpake2) {
  Spake2 a = lado(Lado::A, "123456", 1);
  Spake2 b = lado(Lado::B, "123456", 101);
  EXPECT_EQ(a_hex(a.mensaje()), MENSAJE_A);
  EXPECT_EQ(a_hex(b.mensaje()), MENSAJE_B);
  auto ka = a.terminar(b.mensaje());
  auto kb = b.terminar(a.mensaje());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(a_hex(ka->bytes()), CLAVE_COMUN);
  EXPECT_EQ(a_hex(kb->bytes()), CLAVE_COMUN);

  const canal::Llaves llaves = canal::derivar_llaves(*ka);
  EXPECT_EQ(a_hex(llaves.visor_a_anfitrion.bytes()),
            "f3ebc57b07b11e21f82a9c0ff4e3c0b9f54f93760401f86f068423025e379621");
  EXPECT_EQ(a_hex(llaves.anfitrion_a_visor.bytes()),
            "402013c4f9c18db3601d6384fd07289c0b39cc8e1bb5d51570f2d2b02b90d95f");
}

TEST(Spake2, ClaveDistintaDaOtraLlaveFija) {
  Spake2 a = lado(Lado::A, "123456", 1);
  Spake2 b = lado(Lado::B, "654321", 101);
  EXPECT_EQ(a_hex(b.mensaje()),
            "42f0b22fa79652fb0061b1c6b904d873afc9d52442fd839d0e2fe3c18934cee7a5");
  auto ka = a.terminar(b.mensaje());
  ASSERT_TRUE(ka);
  EXPECT_EQ(a_hex(ka->bytes()),
            "91472dd25a3454ba5d58f0b3dfd1514b4a362674d234aa9341e7ab46eafb2f27");
}

// A password is bytes, not a C string.
constexpr std::string_view CON_CERO{"ab\0cd", 5};

TEST(Spake2, AlAzarLosDosLadosCoincidenSoloConLaMismaClave) {
  Spake2 a = al_azar(Lado::A, CON_CERO);
  Spake2 b = al_azar(Lado::B, CON_CERO);
  EXPECT_NE(a.mensaje(), lado(Lado::A, CON_CERO, 1).mensaje());
  auto ka = a.terminar(b.mensaje());
  auto kb = b.terminar(a.mensaje());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);

  Spake2 vacia_a = al_azar(Lado::A, "");
  Spake2 vacia_b = al_azar(Lado::B, "");
  auto kva = vacia_a.terminar(vacia_b.mensaje());
  auto kvb = vacia_b.terminar(vacia_a.mensaje());
  ASSERT_TRUE(kva && kvb);
  EXPECT_EQ(*kva, *kvb);

  Spake2 c = al_azar(Lado::A, "clave");
  Spake2 d = al_azar(Lado::B, "otra clave");
  auto kc = c.terminar(d.mensaje());
  auto kd = d.terminar(c.mensaje());
  ASSERT_TRUE(kc && kd);
  EXPECT_FALSE(*kc == *kd);
}

TEST(Spake2, MensajesDelOtroQueNoSirven) {
  const auto b = de_hex(MENSAJE_B);
  auto con_elemento = [](std::uint8_t lado_byte, std::string_view hex) {
    auto m = de_hex(hex);
    m.insert(m.begin(), lado_byte);
    return m;
  };
  struct Caso {
    const char* que;
    std::vector<std::uint8_t> mensaje;
  };
  std::vector<Caso> casos = {
      {"vacío", {}},
      {"un byte de menos", {b.begin(), b.end() - 1}},
      {"un byte de más", [&] { auto m = b; m.push_back(0); return m; }()},
      {"del mismo lado", [&] { auto m = b; m[0] = 0x41; return m; }()},
      {"lado desconocido", [&] { auto m = b; m[0] = 0x53; return m; }()},
      {"neutro", con_elemento(0x42, "01" + std::string(62, '0'))},
      {"orden 2", con_elemento(0x42, "ec" + std::string(60, 'f') + "7f")},
      {"orden 8",
       con_elemento(0x42, "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"fuera de la curva", con_elemento(0x42, "02" + std::string(62, '0'))},
      {"y no canónica", con_elemento(0x42, "ed" + std::string(60, 'f') + "7f")},
      {"con torsión",
       con_elemento(0x42, "da99e28ba529cdde35a25fba9059e78ecaee239f99755b9b1aa4f65df00803e2")},
      {"reflejo", [&] { auto m = de_hex(MENSAJE_A); m[0] = 0x42; return m; }()},
  };
  for (const auto& c : casos) {
    Spake2 a = lado(Lado::A, "123456", 1);
    EXPECT_FALSE(a.terminar(c.mensaje).has_value()) << c.que;
  }
  Spake2 a = lado(Lado::A, "123456", 1);
  EXPECT_TRUE(a.terminar(b).has_value());
  EXPECT_FALSE(a.terminar(b).has_value()) << "solo se termina una vez";
}

// RFC 5869, test cases 1 and 3 (SHA-256).
TEST(Hkdf, VectoresDelRfc) {
  const auto ikm = de_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto sal = de_hex("000102030405060708090a0b0c");
  const auto info = de_hex("f0f1f2f3f4f5f6f7f8f9");
  const auto prk = hkdf::extraer(sal, ikm);
  EXPECT_EQ(a_hex(prk.bytes()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  std::vector<std::uint8_t> okm(42);
  hkdf::expandir(prk, info, okm);
  EXPECT_EQ(a_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  hkdf::derivar({}, ikm, {}, okm);
  EXPECT_EQ(a_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
