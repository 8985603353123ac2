#pragma once
// The probes: small UDP datagrams sent, from the same local port as the QUIC attempt, to
// every candidate address of the peer, so that address-translating routers on both sides
// open the path before and while QUIC tries it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "encuentro/directa/candidatos.h"
#include "encuentro/directa/tiempos.h"

namespace encuentro::directa {

inline constexpr std::string_view SONDA = "tolva";

// One probe datagram to `destino`.
boost::asio::awaitable<boost::system::error_code> mandar_sonda(asio::ip::udp::socket& socket,
                                                               const Direccion& destino);

// The running probe task. Pass after pass, one probe to each destination in order: dense at
// first, then sparser; it never ends by itself. It stops when parar() is called or the
// object goes away, and it owns its handle on the socket.
class Sondas {
 public:
  // Starts the task on the network runtime with a duplicate of `socket`; nothing when the
  // descriptor cannot be duplicated or registered.
  static std::optional<Sondas> lanzar(int socket, std::vector<Direccion> destinos,
                                      const Tiempos& tiempos);

  Sondas(Sondas&&) noexcept = default;
  Sondas& operator=(Sondas&&) noexcept;
  ~Sondas();

  void parar();

  struct Estado;

 private:
  explicit Sondas(std::shared_ptr<Estado> estado) : estado_(std::move(estado)) {}
  std::shared_ptr<Estado> estado_;
};

}  // namespace encuentro::directa
