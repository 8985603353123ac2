// A whole direct attempt on both sides of a local call, with the real QUIC phase, where the
// accepting side's line reaches the dialing side with its certificate changed on the way.

#include "encuentro/directa/intento.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "encuentro/cliente/runtime.h"

namespace encuentro::directa {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::io_context& runtime() { return cliente::crear_runtime_red(); }

// One side as its relay sees it; its own line goes to the peer's line channel through
// `alterar`.
struct Lado {
  std::shared_ptr<CanalLinea> linea = std::make_shared<CanalLinea>(runtime(), 1);
  std::shared_ptr<CanalPar> par = std::make_shared<CanalPar>(runtime(), 1);
  std::shared_ptr<EstadoCambio> cambio = std::make_shared<EstadoCambio>();
  std::shared_ptr<CanalLinea> destino;
  std::function<std::string(std::string)> alterar = [](std::string s) { return s; };

  std::future<void> intentar(bool acepta) {
    AjustesDirecta a;
    a.tiempos.fase_quic = milliseconds(1500);
    a.stun.servidores = {"-", "-"};  // never a public server
    PonerTexto poner = [this](std::string texto) {
      return destino->try_send(boost::system::error_code{}, alterar(std::move(texto)));
    };
    return asio::co_spawn(runtime(),
                          intentar_directa({{}, acepta, true, false}, std::move(poner), linea, par,
                                           cambio, std::move(a)),
                          asio::use_future);
  }

  // Whether the attempt handed a pair over (else it closed the channel empty).
  bool entrego() {
    auto r = asio::co_spawn(runtime(), par->async_receive(asio::as_tuple(asio::use_awaitable)),
                            asio::use_future)
                 .get();
    return !std::get<0>(r);
  }
};

TEST(IntentoQuic, OneChangedByteOfTheCertificateGivesNoPair) {
  Lado acepta, llama;
  acepta.destino = llama.linea;
  llama.destino = acepta.linea;
  // The last hex digit of the line is the certificate's last byte, in its signature.
  acepta.alterar = [](std::string s) {
    s.back() = s.back() == '0' ? '1' : '0';
    return s;
  };
  auto fa = acepta.intentar(true);
  auto fl = llama.intentar(false);
  fa.get();
  fl.get();
  EXPECT_FALSE(acepta.entrego());
  EXPECT_FALSE(llama.entrego());
}

}  // namespace
}  // namespace encuentro::directa
