#include "encuentro/directa/candidatos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace encuentro::directa {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

Direccion dir(const std::string& ip, std::uint16_t puerto) { return {make_address(ip), puerto}; }

std::vector<asio::ip::address_v4> v4(std::initializer_list<const char*> ips) {
  std::vector<asio::ip::address_v4> r;
  for (auto ip : ips) r.push_back(make_address_v4(ip));
  return r;
}

TEST(FiltroAdaptadores, CadaAdaptadorSolo) {
  struct Caso {
    const char* nombre;
    const char* ip;
    bool pasa;
  };
  const Caso casos[] = {
      {"Ethernet 2", "192.168.1.20", true},
      {"Ethernet 2", "169.254.3.4", false},
      {"TAP-Windows Adapter V9", "10.8.0.2", false},
      {"Wi-Fi VPN", "192.168.1.5", false},
      {"Home wg", "192.168.1.5", true},
      {"wg0", "10.1.0.2", false},
      {"WG1", "10.1.0.2", false},
      {"tun0", "10.2.0.2", false},
      {"utun3", "10.2.0.3", false},
      {"tap0", "10.2.0.4", false},
      {"ppp0", "10.2.0.5", false},
      {"ipsec0", "10.2.0.6", false},
      {"Mi WireGuard", "10.3.0.1", false},
      {"ZeroTier One", "10.3.0.2", false},
      {"tailscale0", "100.100.1.1", false},
      {"Fortinet SSL", "10.3.0.3", false},
      {"eth0", "127.0.0.1", false},
      {"eth0", "127.9.9.9", false},
      {"eth0", "169.254.0.1", false},
      {"eth0", "169.253.0.1", true},
      {"eth0", "fe80::1", false},
      {"eth0", "2001:db8::5", false},
      {"eth0", "100.64.0.1", true},
      {"eth0", "203.0.113.7", true},
      {"eth0", "10.0.0.5", true},
  };
  for (const auto& c : casos) {
    const std::vector<Adaptador> lista{{c.nombre, make_address(c.ip)}};
    std::span<const Adaptador> resto(lista);
    const auto d = siguiente_direccion_util(resto);
    EXPECT_EQ(d.has_value(), c.pasa) << c.nombre << " " << c.ip;
    EXPECT_TRUE(resto.empty());
  }
}

TEST(FiltroAdaptadores, ListaOrdenadaSinRepetidos) {
  const std::vector<Adaptador> lista{
      {"Ethernet 2", make_address("192.168.1.20")},
      {"Ethernet 2", make_address("169.254.3.4")},
      {"TAP-Windows Adapter V9", make_address("10.8.0.2")},
      {"Wi-Fi", make_address("10.0.0.5")},
      {"Wi-Fi", make_address("fe80::7")},
      {"Puente", make_address("10.0.0.5")},
      {"Otra", make_address("9.1.1.1")},
  };
  EXPECT_EQ(direcciones_utiles(lista), v4({"9.1.1.1", "10.0.0.5", "192.168.1.20"}));

  // siguiente_direccion_util walks the list in its own order, one usable entry per call.
  std::span<const Adaptador> resto(lista);
  EXPECT_EQ(siguiente_direccion_util(resto), make_address_v4("192.168.1.20"));
  EXPECT_EQ(resto.size(), 6u);
  EXPECT_EQ(siguiente_direccion_util(resto), make_address_v4("10.0.0.5"));
  EXPECT_EQ(siguiente_direccion_util(resto), make_address_v4("10.0.0.5"));
  EXPECT_EQ(siguiente_direccion_util(resto), make_address_v4("9.1.1.1"));
  EXPECT_EQ(siguiente_direccion_util(resto), std::nullopt);
  EXPECT_EQ(direcciones_utiles({}), v4({}));
}

TEST(FiltroAdaptadores, DireccionesDeEsteEquipo) {
  EXPECT_EQ(direcciones_locales(false), v4({"127.0.0.1"}));
  const auto reales = direcciones_locales(true);
  for (const auto& ip : reales) {
    EXPECT_NE(ip.to_bytes()[0], 127) << ip;
    EXPECT_FALSE(ip.to_bytes()[0] == 169 && ip.to_bytes()[1] == 254) << ip;
  }
  EXPECT_TRUE(std::is_sorted(reales.begin(), reales.end(),
                             [](auto& a, auto& b) { return a.to_uint() < b.to_uint(); }));
}

Llave llave_de_prueba() {
  Llave l;
  for (std::size_t i = 0; i < l.token.size(); ++i) l.token[i] = static_cast<std::uint8_t>(i * 17);
  l.certificado = {0x30, 0x82, 0x01, 0xAB, 0xFF};
  return l;
}

constexpr const char* TOKEN_HEX = "00112233445566778899aabbccddeeff";

TEST(LineaCandidatos, FormaDeLaLinea) {
  struct Caso {
    Candidatos c;
    std::string linea;
  };
  const std::vector<Caso> casos = {
      {{}, "CANDIDATOS -"},
      {{{dir("10.0.0.5", 5000), dir("192.168.1.20", 5000)}, {}},
       "CANDIDATOS 10.0.0.5:5000,192.168.1.20:5000"},
      {{{dir("127.0.0.1", 40001)}, llave_de_prueba()},
       std::string("CANDIDATOS 127.0.0.1:40001 ") + TOKEN_HEX + " 308201abff"},
      {{{}, llave_de_prueba()}, std::string("CANDIDATOS - ") + TOKEN_HEX + " 308201abff"},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(linea_candidatos(caso.c), caso.linea);
    EXPECT_EQ(leer_candidatos(caso.linea), caso.c) << caso.linea;
  }
}

TEST(LineaCandidatos, LineasDelPar) {
  const std::string tok = TOKEN_HEX;
  const Candidatos con_llave{{dir("1.2.3.4", 5)}, llave_de_prueba()};
  struct Caso {
    std::string texto;
    std::optional<Candidatos> esperado;
  };
  const std::vector<Caso> casos = {
      {"CANDIDATOS 10.0.0.5:5000,bad,,[::1]:7",
       Candidatos{{dir("10.0.0.5", 5000), dir("::1", 7)}, {}}},
      {"CANDIDATOS -", Candidatos{}},
      {"CANDIDATOS   1.2.3.4:5 \t", Candidatos{{dir("1.2.3.4", 5)}, {}}},
      {"CANDIDATOS 1.2.3.4:5 " + tok + " 308201ABFF", con_llave},
      // A no-break space separates fields like any other white space.
      {"CANDIDATOS 1.2.3.4:5\u00a0" + tok + "\u3000308201abff", con_llave},
      // Pieces that are no socket address are skipped, the rest kept.
      {"CANDIDATOS 01.2.3.4:5,1.2.3.4:+5,1.2.3.4:65536,1.2.3.4,::1:5,1.2.3.4:65535",
       Candidatos{{dir("1.2.3.4", 65535)}, {}}},
      // Nowhere a probe may go: multicast, broadcast, unspecified.
      {"CANDIDATOS 224.0.0.1:5,255.255.255.255:5,0.0.0.0:5,[::]:5,[ff02::1]:5,1.2.3.4:5",
       Candidatos{{dir("1.2.3.4", 5)}, {}}},
      {"CANDIDATOS 10.0.0.5:5000, 10.0.0.6:5000", std::nullopt},
      {"CANDIDATOS 1.2.3.4:5 " + tok, std::nullopt},
      {"CANDIDATOS 1.2.3.4:5 " + tok + " 30 00", std::nullopt},
      {"CANDIDATOS 1.2.3.4:5 " + tok.substr(2) + " 30", std::nullopt},
      {"CANDIDATOS 1.2.3.4:5 " + tok + "0 30", std::nullopt},
      {"CANDIDATOS 1.2.3.4:5 " + tok + " 3", std::nullopt},
      {"CANDIDATOS 1.2.3.4:5 " + tok + " 3g", std::nullopt},
      {"CANDIDATOS", std::nullopt},
      {"CANDIDATOS ", std::nullopt},
      {"CANDIDATOS1.2.3.4:5", std::nullopt},
      {"candidatos 1.2.3.4:5", std::nullopt},
      {" CANDIDATOS 1.2.3.4:5", std::nullopt},
  };
  for (const auto& caso : casos) EXPECT_EQ(leer_candidatos(caso.texto), caso.esperado) << caso.texto;
}

TEST(LineaCandidatos, LimitesDeTamano) {
  // At most 16 addresses are taken from a peer's list, the first 16 that parse.
  std::string muchas = "bad";
  for (int i = 0; i < 40; ++i) muchas += ",10.0.0." + std::to_string(i + 1) + ":5000";
  const auto leidas = leer_direcciones(muchas);
  ASSERT_EQ(leidas.size(), MAXIMO_DIRECCIONES);
  EXPECT_EQ(leidas.front(), dir("10.0.0.1", 5000));
  EXPECT_EQ(leidas.back(), dir("10.0.0.16", 5000));

  const std::string tok = TOKEN_HEX;
  const std::string cert_max(2 * MAXIMO_CERTIFICADO, 'a');
  EXPECT_TRUE(leer_candidatos("CANDIDATOS - " + tok + " " + cert_max));
  EXPECT_FALSE(leer_candidatos("CANDIDATOS - " + tok + " " + cert_max + "aa"));

  std::string larga = "CANDIDATOS 1.2.3.4:5";
  larga.resize(MAXIMO_LINEA + 1, ' ');
  EXPECT_FALSE(leer_candidatos(larga));
  larga.resize(MAXIMO_LINEA);
  EXPECT_TRUE(leer_candidatos(larga));
}

TEST(LineaCandidatos, ComparacionDelToken) {
  const Token propio = llave_de_prueba().token;
  std::vector<std::uint8_t> igual(propio.begin(), propio.end());
  EXPECT_TRUE(token_correcto(propio, igual));
  auto distinto = igual;
  distinto.back() ^= 1;
  EXPECT_FALSE(token_correcto(propio, distinto));
  distinto = igual;
  distinto.front() ^= 0x80;
  EXPECT_FALSE(token_correcto(propio, distinto));
  EXPECT_FALSE(token_correcto(propio, std::span(igual).first(15)));
  EXPECT_FALSE(token_correcto(propio, {}));
}

}  // namespace
}  // namespace encuentro::directa
