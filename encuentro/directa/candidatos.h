#pragma once
// The candidate addresses of one side of a direct attempt: which interface addresses qualify,
// and the "CANDIDATOS ..." line that carries them, with the accepting side's token and
// certificate, through the relay.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encuentro/directa/certificado.h"

namespace encuentro::directa {

namespace asio = boost::asio;
using Direccion = asio::ip::udp::endpoint;

inline constexpr std::size_t LARGO_TOKEN = std::tuple_size_v<Token>;

// A peer's line names at most this many addresses; the rest are dropped, so a line cannot
// turn probes and QUIC packets into a flood toward arbitrary hosts.
inline constexpr std::size_t MAXIMO_DIRECCIONES = 16;
// The largest certificate a line may carry (DER bytes) and the largest line read.
inline constexpr std::size_t MAXIMO_CERTIFICADO = 4096;
inline constexpr std::size_t MAXIMO_LINEA = 16384;

// What the accepting side proves itself with: the token the dialing side must send back, and
// the certificate the dialing side pins.
struct Llave {
  Token token{};
  std::vector<std::uint8_t> certificado;

  bool operator==(const Llave&) const = default;
};

// The content of one CANDIDATOS line. Own lists hold IPv4 addresses only.
struct Candidatos {
  std::vector<Direccion> direcciones;
  std::optional<Llave> llave;

  bool operator==(const Candidatos&) const = default;
};

// "CANDIDATOS {direcciones}" or "CANDIDATOS {direcciones} {token} {certificado}", addresses
// joined by "," ("-" for none), token and certificate in lower-case hex.
std::string linea_candidatos(const Candidatos& c);
// A peer's line; nothing when it is not one (see linea_candidatos), when the token is not 16
// bytes, or when the line or its certificate is over the size limits.
std::optional<Candidatos> leer_candidatos(std::string_view texto);
// Comma-separated socket addresses ("1.2.3.4:5", "[::1]:7"); pieces that do not parse, and
// multicast, broadcast and unspecified addresses, are skipped; at most MAXIMO_DIRECCIONES.
std::vector<Direccion> leer_direcciones(std::string_view texto);

// Whether the token received equals the own one, in time that does not depend on where they
// differ.
bool token_correcto(const Token& propio, std::span<const std::uint8_t> recibido);

// One address of one network interface, with the interface's name.
struct Adaptador {
  std::string nombre;
  asio::ip::address direccion;
};

// The next address from `resto` that may be a candidate, taking the entries it passes over
// (and the one it yields) off the front of `resto`. Skipped: tunnel and VPN interfaces by
// name, anything but IPv4, loopback and link-local addresses.
std::optional<asio::ip::address_v4> siguiente_direccion_util(std::span<const Adaptador>& resto);
// Every usable address of the list, ascending, each once.
std::vector<asio::ip::address_v4> direcciones_utiles(std::span<const Adaptador> adaptadores);
// This computer's interface addresses (remoto), or 127.0.0.1 alone when the rendezvous
// server runs here. An interface list the system will not give yields no addresses.
std::vector<asio::ip::address_v4> direcciones_locales(bool remoto);

}  // namespace encuentro::directa
