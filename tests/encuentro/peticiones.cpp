// Requests against the test rendezvous server on loopback.
#include "encuentro/cliente/peticiones.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "encuentro/cliente/runtime.h"
#include "tests/fixtures/encuentro_servidor/certificados.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/fixtures/red.h"
#include "tests/encuentro/resolutor_lento.h"

namespace encuentro::cliente {
namespace {

using fixtures::Guion;
using T = ErrorEncuentro::Tipo;
using namespace std::chrono_literals;

// Only the limit a test runs into is short; the others stay roomy for a loaded machine.
Tiempos respuesta_corta() {
  Tiempos t;
  t.respuesta = 300ms;
  return t;
}

Tiempos subida_corta() {
  Tiempos t;
  t.conectar = 300ms;
  return t;
}

ResultadoEncuentro<std::vector<IdEquipo>> consultar(const std::string& servidor,
                                                   std::vector<IdEquipo> ids,
                                                   Tiempos t = {}) {
  return esperar_tarea_red(consultar_en_linea(servidor, std::move(ids), t));
}

asio::awaitable<ResultadoEncuentro<std::string>> pedir_linea(std::string servidor,
                                                             std::string comando,
                                                             std::string palabra,
                                                             Tiempos t = {}) {
  auto r = co_await pedir_al_servidor(std::move(servidor), std::move(comando), std::move(palabra), t);
  if (!r) co_return std::unexpected(r.error());
  co_return r->linea;
}

TEST(Consultar, MandaLaOrdenYLeeLaLista) {
  fixtures::ServidorEncuentro srv;
  const struct {
    std::string respuesta;
    std::vector<IdEquipo> ids;
  } casos[] = {
      {"EN-LINEA", {}},
      {"EN-LINEA ", {}},
      {"EN-LINEA 123456789,,abc,+222222222", {123456789, 222222222}},
      {"EN-LINEA 5", {5}},
  };
  for (const auto& c : casos) {
    srv.guionar("CONSULTAR", Guion::responder(c.respuesta));
    auto r = consultar(srv.servidor(), {123456789, 222222222});
    ASSERT_TRUE(r) << c.respuesta << ": " << escribir_error_encuentro(r.error());
    EXPECT_EQ(*r, c.ids) << c.respuesta;
  }
  for (const auto& p : srv.peticiones()) EXPECT_EQ(p, "TOLVA/4 CONSULTAR 123456789,222222222");
}

TEST(Peticion, RespuestasQueFallan) {
  fixtures::ServidorEncuentro srv;
  struct Caso {
    Guion guion;
    T tipo;
    std::string mostrado;
  };
  const Caso casos[] = {
      {Guion::responder("ERROR "), T::Rechazado, ""},
      {Guion::responder("ERROR No está permitido."), T::Rechazado, "No está permitido."},
      {Guion::responder("CUENTA Turno cerrado."), T::Cuenta, "Turno cerrado."},
      {Guion::responder("CUENTA"), T::Protocolo, "respuesta inválida del servidor: CUENTA"},
      {Guion::responder("OKAY"), T::Protocolo, "respuesta inválida del servidor: OKAY"},
      {Guion::responder("basura\x01"), T::Protocolo, "respuesta inválida del servidor: basura\x01"},
      {Guion::cerrar(), T::Red, "error de red: unexpected end of file"},
      {Guion::callar(), T::Red, "error de red: timed out"},
  };
  for (const auto& c : casos) {
    srv.guionar("REGISTRAR", c.guion);
    const Tiempos t = c.guion.tipo == Guion::Tipo::Callar ? respuesta_corta() : Tiempos{};
    auto r = esperar_tarea_red(pedir_linea(srv.servidor(), "REGISTRAR 1 2", "OK", t));
    ASSERT_FALSE(r) << c.mostrado;
    EXPECT_EQ(r.error().tipo, c.tipo) << c.mostrado;
    EXPECT_EQ(escribir_error_encuentro(r.error()), c.mostrado);
  }
  // A dropped TCP connection is a network error with the system's text.
  srv.guionar("REGISTRAR", Guion::cortar());
  auto r = esperar_tarea_red(pedir_linea(srv.servidor(), "REGISTRAR 1 2", "OK"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, T::Red);
}

TEST(Peticion, LaPalabraSeguidaDeTextoEsExito) {
  fixtures::ServidorEncuentro srv;
  srv.guionar("REGISTRAR", Guion::responder("OK bienvenido"));
  auto r = esperar_tarea_red(pedir_linea(srv.servidor(), "REGISTRAR 1 2", "OK"));
  ASSERT_TRUE(r) << escribir_error_encuentro(r.error());
  EXPECT_EQ(*r, "OK bienvenido");
}

TEST(Peticion, SubidaSinTerminarAgotaElTiempo) {
  fixtures::ServidorEncuentro srv;
  srv.no_terminar_subida(true);
  auto r = consultar(srv.servidor(), {123456789}, subida_corta());
  ASSERT_FALSE(r);
  EXPECT_EQ(escribir_error_encuentro(r.error()), "error de red: timed out");
  EXPECT_EQ(srv.aceptadas(), 1u);
  EXPECT_TRUE(srv.conexiones().empty());
}

TEST(Peticion, NadieEscuchando) {
  std::uint16_t puerto = 0;
  {
    auto e = fixtures::escuchar_loopback();
    puerto = e.puerto;
  }
  auto r = consultar("127.0.0.1:" + std::to_string(puerto), {123456789});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, T::Red);
  EXPECT_NE(r.error().texto, "timed out");
}

// A lookup that gets no answer bounds only its own request, and by the request's limit;
// requests to another name or to an address go through meanwhile, an address without any
// lookup at all.
TEST(Peticion, UnaResolucionAtascadaNoPasaDelLimiteNiDetieneAOtras) {
  fixtures::ServidorEncuentro srv;
  const std::string puerto = std::to_string(srv.puerto());
  resolutor_lento::Atasco atasco;
  Tiempos corto;
  corto.conectar = 300ms;
  auto lenta = lanzar_tarea_red(
      consultar_en_linea(fmt::format("servidor{}:{}", resolutor_lento::SUFIJO_LENTO, puerto), {1}, corto));
  ASSERT_TRUE(srv.esperar([] { return resolutor_lento::esperando() == 1; }));
  const std::size_t antes = resolutor_lento::consultas("localhost");
  for (const std::string& servidor : {"127.0.0.1:" + puerto, "localhost:" + puerto}) {
    auto otra = lanzar_tarea_red(consultar_en_linea(servidor, {1}));
    ASSERT_EQ(otra.wait_for(10s), std::future_status::ready) << servidor;
    auto r = otra.get();
    EXPECT_TRUE(r) << servidor << ": " << escribir_error_encuentro(r.error());
  }
  EXPECT_EQ(resolutor_lento::consultas("127.0.0.1"), 0u);
  EXPECT_EQ(resolutor_lento::consultas("localhost"), antes + 1);
  ASSERT_EQ(lenta.wait_for(10s), std::future_status::ready);
  auto r = lenta.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(escribir_error_encuentro(r.error()), "error de red: timed out");
  EXPECT_EQ(resolutor_lento::esperando(), 1u);  // still stalled: the request did not wait for it
}

TEST(Peticion, DireccionInvalida) {
  auto r = consultar("ws://:80", {123456789});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, T::Red);
}

class Tls : public ::testing::Test {
 protected:
  void TearDown() override { confiar_tambien_en(""); }
};

TEST_F(Tls, ConLaCaDePruebas) {
  fixtures::CertificadosPrueba certs;
  fixtures::ServidorEncuentro srv({certs.certificado(), certs.clave(), 0});
  srv.guionar("CONSULTAR", Guion::responder("EN-LINEA 123456789"));
  confiar_tambien_en(certs.ca());
  auto r = consultar(srv.servidor(), {123456789});
  ASSERT_TRUE(r) << escribir_error_encuentro(r.error());
  EXPECT_EQ(*r, std::vector<IdEquipo>{123456789});
  EXPECT_EQ(srv.peticiones(), std::vector<std::string>{"TOLVA/4 CONSULTAR 123456789"});
}

TEST_F(Tls, CertificadoAjenoRechazado) {
  fixtures::CertificadosPrueba confiada;
  fixtures::CertificadosPrueba ajena;
  fixtures::CertificadosPrueba otro_nombre({"otro.example"});
  confiar_tambien_en(confiada.ca());
  for (auto* certs : {&ajena, &otro_nombre}) {
    fixtures::ServidorEncuentro srv({certs->certificado(), certs->clave(), 0});
    auto r = consultar(srv.servidor(), {123456789});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, T::Red);
    EXPECT_TRUE(srv.peticiones().empty());
  }
  // Without the test CA, the system store alone does not know the test server either.
  confiar_tambien_en("");
  fixtures::ServidorEncuentro srv({confiada.certificado(), confiada.clave(), 0});
  EXPECT_FALSE(consultar(srv.servidor(), {123456789}));
}

}  // namespace
}  // namespace encuentro::cliente
