#include "encuentro/directa/intento.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encuentro/cliente/runtime.h"
#include "encuentro/directa/quic.h"
#include "encuentro/directa/sondas.h"

// GCC 12 sees asio's coroutine frames allocated with aligned_alloc and freed by the frame's
// own operator delete (which calls aligned_delete) as a mismatch once both are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace encuentro::directa {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Closes the pair channel empty when the attempt leaves without having sent a pair, also
// when the relay drops the attempt half-way.
struct CierrePar {
  std::shared_ptr<CanalPar> par;
  bool enviado = false;
  ~CierrePar() {
    if (par && !enviado) par->close();
  }
};

// The peer's line, or nothing when it does not come by `limite` or the relay gave up.
asio::awaitable<std::optional<std::string>> esperar_linea(CanalLinea& linea, Instante limite) {
  asio::steady_timer espera(co_await asio::this_coro::executor, limite);
  auto r = co_await (linea.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     espera.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, texto] = std::move(std::get<0>(r));
  if (ec) co_return std::nullopt;
  co_return std::move(texto);
}

}  // namespace

asio::awaitable<std::optional<Preparado>> preparar_directa(bool acepta, bool remoto,
                                                           AjustesDirecta ajustes) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) co_return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;

  Candidatos propios;
  for (const auto& ip : direcciones_locales(remoto)) propios.direcciones.emplace_back(ip, local.port());
  if (remoto) {
    const auto publicas = co_await pedir_stun(socket, Reloj::now() + ajustes.tiempos.stun, ajustes.stun);
    for (const auto& d : publicas) {
      if (std::find(propios.direcciones.begin(), propios.direcciones.end(), d) ==
          propios.direcciones.end())
        propios.direcciones.push_back(d);
    }
  }

  std::optional<Certificado> certificado;
  if (acepta) {
    if (!ajustes.generar_certificado) co_return std::nullopt;
    certificado = ajustes.generar_certificado();
    if (!certificado) co_return std::nullopt;
    propios.llave = Llave{certificado->token, certificado->der};
  }
  co_return Preparado{std::move(socket), std::move(propios), std::move(certificado), acepta};
}

asio::awaitable<std::optional<ParDirecto>> carrera_quic(Preparado& preparado,
                                                        const Candidatos& del_par, Instante limite,
                                                        TiemposQuic tiempos) {
  std::shared_ptr<const ConfiguracionServidor> servidor;
  if (preparado.acepta) {
    if (!preparado.certificado) co_return std::nullopt;
    servidor = preparado.certificado->servidor;
  }
  auto endpoint = crear_endpoint(cliente::crear_runtime_red().get_executor(),
                                 std::move(preparado.socket), servidor, tiempos);
  if (!endpoint) co_return std::nullopt;
  if (preparado.acepta) {
    co_return co_await aceptar_directa(std::move(*endpoint), preparado.certificado->token, limite);
  }
  // The dialing side needs the certificate to pin and the token to prove.
  if (!del_par.llave) co_return std::nullopt;
  co_return co_await conectar_directa(std::move(*endpoint), del_par.llave->certificado,
                                      del_par.llave->token, del_par.direcciones, limite);
}

asio::awaitable<void> intentar_directa(OpcionesDirecta opciones, PonerTexto poner_texto,
                                       std::shared_ptr<CanalLinea> linea,
                                       std::shared_ptr<CanalPar> par,
                                       std::shared_ptr<EstadoCambio> cambio,
                                       AjustesDirecta ajustes) {
  CierrePar cierre{par};
  if (!opciones.directa) co_return;

  if (cambio) {
    std::function<void()> anterior;
    {
      std::lock_guard bloqueo(cambio->cerrojo);
      anterior = std::exchange(cambio->aviso, std::move(opciones.avisar));
    }
  }

  std::optional<Preparado> preparado;
  if (opciones.ofrecer) {
    preparado = co_await preparar_directa(opciones.acepta, *opciones.directa, ajustes);
  }

  // Without a preparation the peer still gets a line, with no addresses, so it stops waiting.
  const auto propia = linea_candidatos(preparado ? preparado->propios : Candidatos{});
  if (poner_texto) (void)poner_texto(propia);
  const auto encolada = Reloj::now();
  if (!preparado || !linea) co_return;

  const auto texto = co_await esperar_linea(*linea, encolada + ajustes.tiempos.linea);
  if (!texto) co_return;
  const auto del_par = leer_candidatos(*texto);
  if (!del_par || del_par->direcciones.empty()) co_return;

  const auto limite = Reloj::now() + ajustes.tiempos.fase_quic;
  auto sondas = Sondas::lanzar(preparado->socket.native_handle(), del_par->direcciones, ajustes.tiempos);
  if (!sondas) co_return;
  std::optional<ParDirecto> resultado;
  if (ajustes.carrera) {
    resultado = co_await ajustes.carrera(*preparado, *del_par, limite);
  } else {
    resultado = co_await carrera_quic(*preparado, *del_par, limite, ajustes.tiempos.quic);
  }
  sondas->parar();

  if (resultado && par) {
    // A relay that no longer waits drops the pair with its channel, which ends the connection.
    cierre.enviado = par->try_send(boost::system::error_code{}, std::move(*resultado));
  }
}

}  // namespace encuentro::directa
