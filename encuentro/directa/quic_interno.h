#pragma once
// Finer results of the QUIC phase than the public optional ones, for the tests and for
// whoever needs to tell the failures apart. Not part of the relay's interface.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "encuentro/directa/quic.h"

namespace encuentro::directa::detalle {

// What the peer put in its CONNECTION_CLOSE, when it sent one.
struct CierreRemoto {
  bool aplicacion = false;  // application error (else transport error)
  std::uint64_t codigo = 0;
  std::string razon;
};

enum class Fallo {
  Ninguno,
  Configuracion,   // the peer's certificate is no certificate
  SinDirecciones,  // no address could be dialed
  Handshakes,      // every handshake failed
  Plazo,           // the phase deadline passed first
  Flujo,           // the stream could not be opened or written
  SinRespuesta,    // no answer byte within its limit
  Cerrada,         // the connection ended before the answer (see `cierre`)
  Cancelada,       // the caller cancelled the operation
};

struct Desenlace {
  std::optional<ParDirecto> par;
  Fallo fallo = Fallo::Ninguno;
  std::optional<CierreRemoto> cierre;
};

// conectar_directa with any token bytes (the proof is whatever is given) and the reason of a
// failure.
boost::asio::awaitable<Desenlace> conectar_detallado(std::shared_ptr<EndpointQuic> endpoint,
                                                     std::vector<std::uint8_t> certificado,
                                                     std::vector<std::uint8_t> token,
                                                     std::vector<boost::asio::ip::udp::endpoint> direcciones,
                                                     Instante limite);

struct Estadisticas {
  std::size_t conexiones = 0;   // connections the endpoint still holds
  std::uint64_t descartados = 0;  // datagrams that belonged to no connection
  std::uint16_t puerto = 0;       // the socket's local port
};
boost::asio::awaitable<Estadisticas> estadisticas(std::shared_ptr<EndpointQuic> endpoint);

// From now on the endpoint sends each run of packets with sendmmsg, as it does on a kernel
// without UDP segmentation.
boost::asio::awaitable<void> sin_segmentacion(std::shared_ptr<EndpointQuic> endpoint);

}  // namespace encuentro::directa::detalle
