#include "encuentro/directa/stun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "tests/directa/comun.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/stun.h"

namespace encuentro::directa {
namespace {

namespace stun = fixtures::stun;
using fixtures::RespondedorStun;
using std::chrono::milliseconds;

const std::vector<std::uint8_t> PETICION(20, 0x5A);

Direccion dir(const std::string& ip, std::uint16_t puerto) {
  return {asio::ip::make_address(ip), puerto};
}

TEST(Stun, Peticion) {
  IdTransaccion id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto p = peticion_stun(id);
  const std::vector<std::uint8_t> esperada{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42,
                                           0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                           0xA8, 0xA9, 0xAA, 0xAB};
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), esperada);
  EXPECT_EQ(id_de_respuesta(p), id);
  EXPECT_EQ(id_de_respuesta(std::span(p).first(19)), std::nullopt);
}

TEST(Stun, RecorridoDeAtributos) {
  const auto xor_a = stun::xor_mapeada("203.0.113.7", 40000);
  const auto map_b = stun::mapeada("198.51.100.2", 1234);
  const auto map_c = stun::mapeada("198.51.100.3", 1235);
  const auto software = stun::atributo(0x8022, {'c', 'o', 't', 'u', 'r', 'n', '!'});
  const auto ipv6 = stun::atributo(0x0020, std::vector<std::uint8_t>(20, 0x02));  // family 0x02
  const auto corto = stun::atributo(0x0001, {0x00, 0x01, 0x12, 0x34, 1, 2, 3});
  struct Caso {
    const char* que;
    std::vector<std::uint8_t> respuesta;
    std::optional<Direccion> esperada;
  };
  auto r = [](std::vector<std::vector<std::uint8_t>> a, std::uint16_t tipo = 0x0101) {
    return stun::respuesta(PETICION, a, tipo);
  };
  std::vector<Caso> casos = {
      {"XOR-MAPPED", r({xor_a}), dir("203.0.113.7", 40000)},
      {"MAPPED", r({map_b}), dir("198.51.100.2", 1234)},
      {"XOR antes que MAPPED", r({xor_a, map_b}), dir("203.0.113.7", 40000)},
      {"MAPPED antes que XOR", r({map_b, xor_a}), dir("203.0.113.7", 40000)},
      {"el último MAPPED", r({map_b, software, map_c}), dir("198.51.100.3", 1235)},
      {"otros atributos pasan", r({software, ipv6, corto, xor_a}), dir("203.0.113.7", 40000)},
      {"sin direcciones", r({software}), std::nullopt},
      {"error de Binding", r({xor_a}, 0x0111), std::nullopt},
      {"petición", r({xor_a}, 0x0001), std::nullopt},
      // The last attribute claims more bytes than remain: nothing, not even the MAPPED before.
      {"atributo truncado", r({map_b, stun::atributo(0x8022, {1, 2, 3, 4}, 12)}), std::nullopt},
      // XOR-MAPPED ends the walk, so a broken attribute after it is never looked at.
      {"truncado tras XOR", r({xor_a, stun::atributo(0x8022, {1, 2, 3, 4}, 12)}),
       dir("203.0.113.7", 40000)},
      {"sin atributos", r({}), std::nullopt},
  };
  // Last attribute without its padding: still read.
  auto sin_relleno = r({map_b, stun::atributo(0x8022, {'x'})});
  sin_relleno.resize(sin_relleno.size() - 3);
  sin_relleno[3] = static_cast<std::uint8_t>(sin_relleno[3] - 3);
  casos.push_back({"último sin relleno", sin_relleno, dir("198.51.100.2", 1234)});
  // Length field beyond the datagram.
  auto largo_de_mas = r({xor_a});
  largo_de_mas[3] += 4;
  casos.push_back({"longitud mayor que el datagrama", largo_de_mas, std::nullopt});
  auto galleta = r({xor_a});
  galleta[4] = 0x22;
  casos.push_back({"galleta distinta", galleta, std::nullopt});
  auto corto19 = r({xor_a});
  corto19.resize(19);
  casos.push_back({"datagrama corto", corto19, std::nullopt});

  for (const auto& c : casos) EXPECT_EQ(leer_respuesta_stun(c.respuesta), c.esperada) << c.que;
}

// pedir_stun from a fresh socket toward the given servers, within `plazo`.
std::vector<Direccion> pedir(std::array<std::string, 2> servidores, milliseconds plazo) {
  return prueba::correr([](std::array<std::string, 2> s, milliseconds p)
                            -> asio::awaitable<std::vector<Direccion>> {
    asio::ip::udp::socket socket(co_await asio::this_coro::executor,
                                 asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const AjustesStun ajustes{s};
    auto r = co_await pedir_stun(socket, Reloj::now() + p, ajustes);
    co_return r;
  }(std::move(servidores), plazo));
}

TEST(Stun, RespuestasDelServidor) {
  using Envios = std::vector<RespondedorStun::Envio>;
  const auto xor_a = stun::xor_mapeada("203.0.113.7", 40000);
  const auto map_b = stun::mapeada("198.51.100.2", 1234);
  struct Caso {
    const char* que;
    RespondedorStun::Guion responder;
    std::vector<Direccion> esperadas;
  };
  const std::vector<Caso> casos = {
      {"XOR-MAPPED", [&](auto p, auto) { return Envios{{stun::respuesta(p, {xor_a})}}; },
       {dir("203.0.113.7", 40000)}},
      {"MAPPED", [&](auto p, auto) { return Envios{{stun::respuesta(p, {map_b})}}; },
       {dir("198.51.100.2", 1234)}},
      {"ambas", [&](auto p, auto) { return Envios{{stun::respuesta(p, {map_b, xor_a})}}; },
       {dir("203.0.113.7", 40000)}},
      // The id matches, so the request is retired and a later good answer is not taken.
      {"tipo erróneo",
       [&](auto p, auto) {
         return Envios{{stun::respuesta(p, {xor_a}, 0x0111)},
                       {stun::respuesta(p, {map_b}), milliseconds(20)}};
       },
       {}},
      {"atributo truncado",
       [&](auto p, auto) {
         return Envios{{stun::respuesta(p, {map_b, stun::atributo(0x8022, {1, 2}, 40)})}};
       },
       {}},
      // Datagrams that match no request are passed over; the real answer still counts.
      {"datagrama corto y luego la respuesta",
       [&](auto p, auto) {
         auto corta = stun::respuesta(p, {xor_a});
         corta.resize(12);
         return Envios{{corta}, {stun::respuesta(PETICION, {map_b})},
                       {stun::respuesta(p, {xor_a}), milliseconds(20)}};
       },
       {dir("203.0.113.7", 40000)}},
      {"id de transacción erróneo",
       [&](auto, auto) { return Envios{{stun::respuesta(PETICION, {xor_a})}}; }, {}},
      {"respuesta tardía",
       [&](auto p, auto) { return Envios{{stun::respuesta(p, {xor_a}), milliseconds(600)}}; }, {}},
      {"silencio", [&](auto, auto) { return Envios{}; }, {}},
      // Each request is answered once; a repeated answer finds no pending request.
      {"respuesta repetida",
       [&](auto p, auto) {
         return Envios{{stun::respuesta(p, {map_b})}, {stun::respuesta(p, {xor_a})}};
       },
       {dir("198.51.100.2", 1234)}},
  };
  for (const auto& c : casos) {
    RespondedorStun servidor(c.responder);
    EXPECT_EQ(pedir({servidor.servidor(), "sin-puerto"}, milliseconds(300)), c.esperadas) << c.que;
    const auto peticiones = servidor.peticiones();
    ASSERT_EQ(peticiones.size(), 1u) << c.que;
    EXPECT_EQ(peticiones[0].size(), LARGO_PETICION_STUN);
    EXPECT_EQ(leer_respuesta_stun(peticiones[0]), std::nullopt);
  }
}

TEST(Stun, DosServidores) {
  const auto xor_a = stun::xor_mapeada("203.0.113.7", 40000);
  const auto xor_b = stun::xor_mapeada("203.0.113.8", 40001);
  RespondedorStun a([&](auto p, auto) { return std::vector<RespondedorStun::Envio>{{stun::respuesta(p, {xor_a})}}; });
  RespondedorStun b([&](auto p, auto) { return std::vector<RespondedorStun::Envio>{{stun::respuesta(p, {xor_a})}}; });
  RespondedorStun c([&](auto p, auto) {
    return std::vector<RespondedorStun::Envio>{{stun::respuesta(p, {xor_b}), milliseconds(50)}};
  });

  // The same public address from both: listed once.
  EXPECT_EQ(pedir({a.servidor(), b.servidor()}, milliseconds(2000)),
            std::vector<Direccion>{dir("203.0.113.7", 40000)});
  // In the order the answers came; the second server is named, resolved by the system.
  EXPECT_EQ(pedir({c.servidor(), "localhost:" + std::to_string(a.puerto())}, milliseconds(2000)),
            (std::vector<Direccion>{dir("203.0.113.7", 40000), dir("203.0.113.8", 40001)}));
  // Each request carries its own transaction id.
  const auto pa = a.peticiones();
  const auto pb = b.peticiones();
  ASSERT_EQ(pa.size(), 2u);
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_NE(id_de_respuesta(pa[0]), id_de_respuesta(pa[1]));
  EXPECT_NE(id_de_respuesta(pa[0]), id_de_respuesta(pb[0]));
  // Servers that do not resolve: no request at all, an empty list at once.
  EXPECT_EQ(pedir({"sin-puerto", "127.0.0.1:nada"}, milliseconds(2000)), std::vector<Direccion>{});
}

TEST(Stun, ResolverStun) {
  auto resolver = [](std::string s) {
    return prueba::correr(resolver_stun(std::move(s), Reloj::now() + std::chrono::seconds(5)));
  };
  EXPECT_EQ(resolver("127.0.0.1:3478"), dir("127.0.0.1", 3478));
  EXPECT_EQ(resolver("localhost:19302"), dir("127.0.0.1", 19302));
  EXPECT_EQ(resolver("[::1]:3478"), std::nullopt);
  EXPECT_EQ(resolver("127.0.0.1"), std::nullopt);
  // A deadline already gone gives nothing.
  EXPECT_EQ(prueba::correr(resolver_stun("127.0.0.1:3478", Reloj::now() - milliseconds(1))),
            std::nullopt);
}

// A real STUN server from the system (coturn), on a loopback port: it reports the address
// the request came from.
TEST(Stun, ServidorReal) {
  const char* turnserver = "/usr/bin/turnserver";
  if (!std::filesystem::exists(turnserver)) GTEST_SKIP() << "coturn no está instalado";
  const auto carpeta = std::filesystem::temp_directory_path() /
                       ("tolva-stun-" + std::to_string(::getpid()));
  std::filesystem::create_directories(carpeta);

  // Ask from a socket bound to loopback so the reported address is predictable.
  const auto preguntar = [](const std::string& direccion) {
    return prueba::correr(
        [](std::string d) -> asio::awaitable<std::pair<std::vector<Direccion>, std::uint16_t>> {
          asio::ip::udp::socket socket(
              co_await asio::this_coro::executor,
              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
          const AjustesStun ajustes{{d, "-"}};
          auto r = co_await pedir_stun(socket, Reloj::now() + milliseconds(200), ajustes);
          co_return std::pair(r, socket.local_endpoint().port());
        }(direccion));
  };

  // coturn also binds the next port (its alternative one) and keeps retrying a bind that
  // fails, so a port another test took meanwhile would leave it mute: a server that does not
  // answer within a few seconds is replaced by one on another free port.
  std::vector<Direccion> vistas;
  std::uint16_t propio = 0;
  for (int intento = 0; intento < 8 && vistas.empty(); ++intento) {
    int puerto = 0;
    {
      asio::io_context io;
      asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      puerto = s.local_endpoint().port();
    }
    fixtures::Proceso servidor(turnserver,
                               {"-n", "--listening-ip=127.0.0.1",
                                "--listening-port=" + std::to_string(puerto), "--stun-only",
                                "--no-tcp", "--no-cli", "--no-tls", "--no-dtls",
                                "--log-file=stdout", "--simple-log",
                                "--db=" + (carpeta / "turndb").string(),
                                "--pidfile=" + (carpeta / "pid").string()});
    const std::string direccion = "127.0.0.1:" + std::to_string(puerto);
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (vistas.empty() && std::chrono::steady_clock::now() < hasta) {
      std::tie(vistas, propio) = preguntar(direccion);
    }
  }
  std::filesystem::remove_all(carpeta);
  ASSERT_EQ(vistas.size(), 1u);
  EXPECT_EQ(vistas[0], dir("127.0.0.1", propio));
}

}  // namespace
}  // namespace encuentro::directa
