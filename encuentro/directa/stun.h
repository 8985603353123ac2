#pragma once
// The public addresses of the attempt's UDP socket as two STUN servers see them (RFC 5389
// Binding, one request per server, never repeated).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encuentro/directa/candidatos.h"

namespace encuentro::directa {

using Reloj = std::chrono::steady_clock;

// The two servers asked, in this order, each "host:port". Only the ports and the order are
// fixed by the protocol; the names are settings.
struct AjustesStun {
  std::array<std::string, 2> servidores = {"stun.cloudflare.com:3478", "stun.l.google.com:19302"};
};

inline constexpr std::size_t LARGO_PETICION_STUN = 20;
inline constexpr std::size_t BUFER_STUN = 512;
using IdTransaccion = std::array<std::uint8_t, 12>;

// A Binding request with that transaction id.
std::array<std::uint8_t, LARGO_PETICION_STUN> peticion_stun(const IdTransaccion& id);
// The transaction id a datagram answers, or nothing when it is shorter than a STUN header.
std::optional<IdTransaccion> id_de_respuesta(std::span<const std::uint8_t> datagrama);
// The IPv4 address a Binding success response reports: XOR-MAPPED-ADDRESS when there is one,
// else the last MAPPED-ADDRESS; nothing for anything malformed.
std::optional<Direccion> leer_respuesta_stun(std::span<const std::uint8_t> datagrama);

// The first IPv4 address of "host:port" from the system resolver, or nothing when it does
// not resolve before `limite`. Each call resolves on a thread of its own, so two run at once
// and a stuck lookup holds up nobody.
boost::asio::awaitable<std::optional<Direccion>> resolver_stun(std::string servidor,
                                                               Reloj::time_point limite);

// Asks both servers from `socket` and gives the distinct addresses they report, in the order
// the answers came, when every server has answered or `limite` has passed.
boost::asio::awaitable<std::vector<Direccion>> pedir_stun(asio::ip::udp::socket& socket,
                                                          Reloj::time_point limite,
                                                          AjustesStun ajustes);

}  // namespace encuentro::directa
