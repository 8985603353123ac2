#include "encuentro/cliente/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <stdexcept>

#include "plataforma/hilos.h"

namespace encuentro::cliente {
namespace {

asio::awaitable<ResultadoEncuentro<std::string>> nombre_del_hilo() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return plataforma::nombre_de_este_hilo();
}

asio::awaitable<ResultadoEncuentro<int>> lanza() {
  throw std::runtime_error("se rompió");
  co_return 1;
}

TEST(RuntimeRed, UnoPorProcesoConDosHilosTolvaRed) {
  EXPECT_EQ(&crear_runtime_red(), &crear_runtime_red());
  std::set<std::string> nombres;
  for (int i = 0; i < 20; ++i) {
    auto r = esperar_tarea_red(nombre_del_hilo());
    ASSERT_TRUE(r);
    nombres.insert(*r);
  }
  EXPECT_EQ(nombres, std::set<std::string>{"tolva-red"});
}

TEST(RuntimeRed, UnaExcepcionLlegaComoError) {
  auto r = esperar_tarea_red(lanza());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, ErrorEncuentro::Tipo::Red);
  EXPECT_EQ(escribir_error_encuentro(r.error()), "error de red: se rompió");
}

TEST(ErrorEncuentro, Textos) {
  EXPECT_EQ(escribir_error_encuentro(ErrorEncuentro::tiempo_agotado()), "error de red: timed out");
  EXPECT_EQ(escribir_error_encuentro(ErrorEncuentro::fin_inesperado()),
            "error de red: unexpected end of file");
  EXPECT_EQ(escribir_error_encuentro(ErrorEncuentro::rechazado("no")), "no");
  EXPECT_EQ(escribir_error_encuentro(ErrorEncuentro::cuenta("turno")), "turno");
  EXPECT_EQ(escribir_error_encuentro(ErrorEncuentro::protocolo("OKAY")),
            "respuesta inválida del servidor: OKAY");
}

}  // namespace
}  // namespace encuentro::cliente
