// The test rendezvous server's calls and relay, driven with the client's own request
// machinery, so the next steps (answering and placing calls) stand on a checked peer.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "encuentro/cliente/peticiones.h"
#include "encuentro/cliente/runtime.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"

namespace encuentro::cliente {
namespace {

using namespace std::chrono_literals;

struct Pata {
  std::shared_ptr<ConexionWs> ws;
  std::string union_;
};

asio::awaitable<ResultadoEncuentro<Pata>> pedir(std::string servidor, std::string comando) {
  std::string palabra = "UNIDOS";
  auto r = co_await pedir_al_servidor(std::move(servidor), std::move(comando), std::move(palabra));
  if (!r) co_return std::unexpected(r.error());
  co_return Pata{r->conexion, r->linea};
}

asio::awaitable<ResultadoEncuentro<std::string>> registrar_y_esperar_llamada(
    std::string servidor, std::shared_ptr<std::shared_ptr<ConexionWs>> linea) {
  std::string comando = "REGISTRAR 123456789 " + std::string(64, 'a');
  std::string palabra = "OK";
  auto r = co_await pedir_al_servidor(std::move(servidor), std::move(comando), std::move(palabra));
  if (!r) co_return std::unexpected(r.error());
  *linea = r->conexion;
  co_return r->linea;
}

asio::awaitable<ResultadoEncuentro<std::string>> leer(std::shared_ptr<ConexionWs> ws) {
  auto m = co_await ws->leer_mensaje();
  if (!m) co_return std::unexpected(m.error());
  co_return (m->texto ? "T:" : "B:") + m->datos;
}

asio::awaitable<ResultadoEncuentro<int>> mandar(std::shared_ptr<ConexionWs> ws, std::string t,
                                                bool texto) {
  std::vector<std::uint8_t> bytes(t.begin(), t.end());
  ResultadoEncuentro<void> r;
  if (texto) {
    r = co_await ws->mandar_texto(t);
  } else {
    r = co_await ws->mandar_binario(bytes);
  }
  if (!r) co_return std::unexpected(r.error());
  co_return 0;
}

TEST(ServidorDePrueba, LlamadaUnidaYRetransmitida) {
  fixtures::ServidorEncuentro srv;
  srv.unir_directo(true);
  srv.alterar_textos([](const std::string& t) -> std::optional<std::string> {
    if (t == "tirar") return std::nullopt;
    return t == "CANDIDATOS a" ? "CANDIDATOS b" : t;
  });
  auto linea = std::make_shared<std::shared_ptr<ConexionWs>>();
  ASSERT_TRUE(esperar_tarea_red(registrar_y_esperar_llamada(srv.servidor(), linea)));

  // Unknown targets are refused.
  auto nadie = esperar_tarea_red(pedir(srv.servidor(), "LLAMAR 987654321 -"));
  ASSERT_FALSE(nadie);
  EXPECT_EQ(nadie.error().tipo, ErrorEncuentro::Tipo::Rechazado);

  auto llamante = lanzar_tarea_red(pedir(srv.servidor(), "LLAMAR 123456789 pase desatendido 5y3f"));
  auto oferta = esperar_tarea_red(leer(*linea));
  ASSERT_TRUE(oferta);
  EXPECT_EQ(*oferta, "T:LLAMADA 1 desatendido 5y3f");
  auto atiende = esperar_tarea_red(pedir(srv.servidor(), "ATENDER 1"));
  ASSERT_TRUE(atiende) << escribir_error_encuentro(atiende.error());
  auto llama = llamante.get();
  ASSERT_TRUE(llama) << escribir_error_encuentro(llama.error());
  EXPECT_EQ(atiende->union_, "UNIDOS DIRECTO");
  EXPECT_EQ(llama->union_, "UNIDOS DIRECTO");

  // In order, both ways, text lines through the tampering hook.
  ASSERT_TRUE(esperar_tarea_red(mandar(llama->ws, "uno", false)));
  ASSERT_TRUE(esperar_tarea_red(mandar(llama->ws, "tirar", true)));
  ASSERT_TRUE(esperar_tarea_red(mandar(llama->ws, "CANDIDATOS a", true)));
  ASSERT_TRUE(esperar_tarea_red(mandar(llama->ws, "dos", false)));
  for (const char* esperado : {"B:uno", "T:CANDIDATOS b", "B:dos"}) {
    auto r = esperar_tarea_red(leer(atiende->ws));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, esperado);
  }
  ASSERT_TRUE(esperar_tarea_red(mandar(atiende->ws, "vuelta", false)));
  auto vuelta = esperar_tarea_red(leer(llama->ws));
  ASSERT_TRUE(vuelta);
  EXPECT_EQ(*vuelta, "B:vuelta");
  EXPECT_EQ(srv.unidas(), std::vector<std::uint64_t>{1});

  // Dropping one leg closes the other.
  ASSERT_TRUE(srv.cortar_pata(1, false));
  auto fin = esperar_tarea_red(leer(llama->ws));
  ASSERT_FALSE(fin);
  EXPECT_EQ(escribir_error_encuentro(fin.error()), "error de red: unexpected end of file");
}

}  // namespace
}  // namespace encuentro::cliente
