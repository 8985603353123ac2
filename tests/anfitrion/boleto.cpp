// Access tickets: form, target, expiry and the key derived from the exact ticket text.

#include "nucleo/boleto.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nucleo::boleto::Boleto;
using nucleo::boleto::ErrorBoleto;
using nucleo::boleto::firmar_boleto;
using nucleo::boleto::leer_hex;
using nucleo::boleto::validar_boleto;

constexpr std::uint64_t PROPIO = 123456789;
constexpr std::uint64_t AHORA = 1'800'000'000;
const std::vector<std::uint8_t> SECRETO(16, 0x5a);

std::string a_hex(std::string_view t, bool mayusculas = false) {
  static const char* min = "0123456789abcdef";
  static const char* may = "0123456789ABCDEF";
  const char* d = mayusculas ? may : min;
  std::string h;
  for (unsigned char c : t) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

nucleo::boleto::ResultadoBoleto validar(std::string_view texto, std::uint64_t ahora = AHORA,
                                        std::uint64_t propio = PROPIO) {
  const std::string hex = a_hex(texto);
  return validar_boleto(std::string_view(hex), SECRETO, propio, ahora);
}

TEST(Boleto, HmacSha256DeReferencia) {
  // RFC 4231, test case 2.
  const std::string_view llave = "Jefe";
  EXPECT_EQ(firmar_boleto({reinterpret_cast<const std::uint8_t*>(llave.data()), llave.size()},
                          "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Boleto, AceptadoDaElBoletoYLaLlaveDelTextoExacto) {
  const std::string texto =
      "tolva-boleto/1 vence=+1800000000 otro=x correo=ana@ejemplo.es cuenta=7 anfitrion=123456789";
  const auto r = validar(texto);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->boleto, (Boleto{PROPIO, 7, "ana@ejemplo.es", 1'800'000'000}));
  EXPECT_EQ((*r)->llave, firmar_boleto(SECRETO, texto));
  EXPECT_EQ((*r)->llave.size(), 64u);

  // Same fields in another order: still accepted, but another key.
  const std::string otro_orden =
      "tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=ana@ejemplo.es vence=1800000000";
  const auto r2 = validar(otro_orden);
  ASSERT_TRUE(r2 && *r2);
  EXPECT_NE((*r2)->llave, (*r)->llave);

  // Upper-case hex reads the same bytes.
  const std::string hex = a_hex(texto, true);
  const auto r3 = validar_boleto(std::string_view(hex), SECRETO, PROPIO, AHORA);
  ASSERT_TRUE(r3 && *r3);
  EXPECT_EQ((*r3)->llave, (*r)->llave);
}

TEST(Boleto, UltimaAparicionDeUnaClaveCuentaYCorreoPuedeIrVacio) {
  const auto r = validar("tolva-boleto/1 anfitrion=1 anfitrion=123456789 cuenta=-1 cuenta=2 correo=x"
                         " correo= vence=1800000000 sinigual");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->boleto.cuenta, 2u);
  EXPECT_EQ((*r)->boleto.correo, "");
  // A valid value followed by a bad one of the same key is bad.
  const auto malo = validar("tolva-boleto/1 anfitrion=123456789 cuenta=2 cuenta=x correo= vence=1");
  ASSERT_TRUE(malo && !*malo);
  EXPECT_EQ(malo->error(), ErrorBoleto::Forma);
}

TEST(Boleto, SinBoletoNoDaNada) {
  EXPECT_FALSE(validar_boleto(std::nullopt, SECRETO, PROPIO, AHORA).has_value());
}

TEST(Boleto, TablaDeRechazos) {
  const std::string bien = " anfitrion=123456789 cuenta=7 correo=a@b vence=1800000000";
  struct Caso {
    std::string texto;
    ErrorBoleto esperado;
    std::uint64_t propio = PROPIO;
  };
  const std::vector<Caso> casos = {
      {"tolva-boleto/1", ErrorBoleto::Forma},
      {"tolva-boleto/1 ", ErrorBoleto::Forma},
      {"tolva-boleto/2" + bien, ErrorBoleto::Forma},
      {"Tolva-boleto/1" + bien, ErrorBoleto::Forma},
      {"tolva-boleto/1  anfitrion=123456789 correo=a@b vence=1800000000", ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=7 vence=1800000000", ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=a@b", ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=-7 correo=a@b vence=1800000000",
       ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=+ correo=a@b vence=1800000000",
       ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta= correo=a@b vence=1800000000",
       ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=1x correo=a@b vence=1800000000",
       ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=18446744073709551616 correo=a@b vence=1",
       ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=a@b vence=++5", ErrorBoleto::Forma},
      {"tolva-boleto/1 anfitrion=123456788 cuenta=7 correo=a@b vence=1800000000",
       ErrorBoleto::OtroEquipo},
      // The target is judged before the expiry.
      {"tolva-boleto/1 anfitrion=123456788 cuenta=7 correo=a@b vence=1", ErrorBoleto::OtroEquipo},
      // A host without identity counts as device 0.
      {"tolva-boleto/1" + bien, ErrorBoleto::OtroEquipo, 0},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=a@b vence=" +
           std::to_string(AHORA - 601),
       ErrorBoleto::Vencido},
      {"tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=\xff vence=1800000000",
       ErrorBoleto::Forma},
  };
  for (const auto& c : casos) {
    const auto r = validar(c.texto, AHORA, c.propio);
    ASSERT_TRUE(r.has_value()) << c.texto;
    ASSERT_FALSE(r->has_value()) << c.texto;
    EXPECT_EQ(r->error(), c.esperado) << c.texto;
  }
}

TEST(Boleto, PlazoDeGraciaYVencimientoMaximo) {
  const auto con_vence = [](std::uint64_t v) {
    return "tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=a@b vence=" + std::to_string(v);
  };
  EXPECT_TRUE(*validar(con_vence(AHORA - 600)));
  EXPECT_FALSE(*validar(con_vence(AHORA - 601)));
  EXPECT_TRUE(*validar(con_vence(std::numeric_limits<std::uint64_t>::max()),
                       std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(*validar(con_vence(AHORA + 1)));
}

TEST(Boleto, HexQueNoSirve) {
  for (std::string_view hex : {"746", "74zz", "7 46f", "g0"}) {
    const auto r = validar_boleto(hex, SECRETO, PROPIO, AHORA);
    ASSERT_TRUE(r && !*r) << hex;
    EXPECT_EQ(r->error(), ErrorBoleto::Forma);
  }
  EXPECT_FALSE(leer_hex("abc"));
  EXPECT_EQ(leer_hex("00fF7a"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(leer_hex(""), std::vector<std::uint8_t>{});
}

TEST(Boleto, LaLlaveCambiaConCadaByteDelTexto) {
  const std::string base = "tolva-boleto/1 anfitrion=123456789 cuenta=7 correo=a@b vence=1800000000";
  const std::string llave = firmar_boleto(SECRETO, base);
  for (std::size_t i = 0; i < base.size(); ++i) {
    std::string cambiado = base;
    cambiado[i] = static_cast<char>(cambiado[i] ^ 1);
    EXPECT_NE(firmar_boleto(SECRETO, cambiado), llave) << i;
  }
  for (char c : llave) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace
