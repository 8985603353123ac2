#pragma once
// The QUIC half of a direct attempt: our own endpoint on the attempt's UDP socket, the race
// of the dialing side over the peer's candidates, the accepting side's token check, and the
// stream pair handed to the relay.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "encuentro/directa/certificado.h"
#include "encuentro/directa/par.h"

namespace encuentro::directa {

// Every time limit of the QUIC phase. The defaults are the product's; tests pass shorter ones.
struct TiemposQuic {
  using ms = std::chrono::milliseconds;
  // A connection ends after this long without any packet from the peer.
  ms inactividad = std::chrono::seconds(30);
  // Interval of the keep-alive pings while the connection is otherwise quiet.
  ms latido = std::chrono::seconds(5);
  // The first round-trip estimate, before any has been measured.
  ms rtt_inicial = ms(100);
  // Each check of an incoming connection (handshake, token, answer).
  ms comprobacion = std::chrono::seconds(3);
  // The dialing side's wait for the one-byte answer (limite_respuesta_directa).
  ms respuesta = std::chrono::seconds(2);
};

// The transport settings, the same on both sides.
struct ConfiguracionTransporte {
  TiemposQuic::ms inactividad = TiemposQuic{}.inactividad;
  TiemposQuic::ms latido = TiemposQuic{}.latido;
  TiemposQuic::ms rtt_inicial = TiemposQuic{}.rtt_inicial;
  std::uint64_t flujos_uni_remotos = 0;
  std::uint64_t flujos_bidi_remotos = 100;
  // Receive windows: per stream and per connection, moved on as the data is consumed.
  std::uint64_t ventana_flujo = 2u << 20;
  std::uint64_t ventana_conexion = 4u << 20;
};
ConfiguracionTransporte configuracion_transporte(const TiemposQuic& tiempos = {});

// ALPN and server name of every direct connection.
inline constexpr char kAlpn[] = "tolva/1";
inline constexpr char kNombreServidor[] = "tolva";

// Application error code and reason with which a wrong token is refused.
inline constexpr std::uint64_t kErrorLlave = 1;
inline constexpr char kRazonLlave[] = "llave";

// The dialing side's settings: TLS 1.3 only, no trust store, the server accepted only when
// its end-entity certificate is byte-identical to `certificado` (and the handshake signature
// verifies against it).
struct ConfiguracionCliente {
  std::vector<std::uint8_t> certificado;
  ConfiguracionTransporte transporte;
};
// Nothing when the bytes are no X.509 certificate.
std::optional<ConfiguracionCliente> configuracion_cliente(std::span<const std::uint8_t> certificado,
                                                         const TiemposQuic& tiempos = {});

// One endpoint per attempt. Only the accepting side gives it server settings; the dialing
// side's endpoint takes no incoming connections. It lives while the attempt holds it or a
// ParDirecto made from it lives; the socket closes with it.
class EndpointQuic;

// Takes over `socket` (IPv4, bound, open). Its work runs on a strand of `ejecutor`.
std::expected<std::shared_ptr<EndpointQuic>, std::error_code> crear_endpoint(
    boost::asio::any_io_executor ejecutor, boost::asio::ip::udp::socket socket,
    std::shared_ptr<const ConfiguracionServidor> servidor, TiemposQuic tiempos = {});

using Instante = std::chrono::steady_clock::time_point;

// Accepting side: waits until `limite` for an incoming connection that completes the
// handshake and proves `token`; answers it with 0x01 and gives its stream pair.
boost::asio::awaitable<std::optional<ParDirecto>> aceptar_directa(
    std::shared_ptr<EndpointQuic> endpoint, Token token, Instante limite);

// Dialing side: one connection per dialable address at once (IPv6 addresses are skipped on
// the IPv4 socket); the first handshake to complete before `limite` wins, the others are
// abandoned. On the winner it proves `token` and waits for the answer byte.
boost::asio::awaitable<std::optional<ParDirecto>> conectar_directa(
    std::shared_ptr<EndpointQuic> endpoint, std::span<const std::uint8_t> certificado, Token token,
    std::vector<boost::asio::ip::udp::endpoint> direcciones, Instante limite);

}  // namespace encuentro::directa
