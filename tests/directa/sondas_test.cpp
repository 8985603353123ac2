#include "encuentro/directa/sondas.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "encuentro/cliente/runtime.h"

namespace encuentro::directa {
namespace {

using std::chrono::milliseconds;

// A loopback UDP socket the test reads from its own thread.
struct Oido {
  asio::io_context io;
  asio::ip::udp::socket s{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Direccion direccion() const { return s.local_endpoint(); }

  // The next datagram, or nothing after `espera` of silence.
  std::optional<std::pair<std::string, Direccion>> oir(milliseconds espera = milliseconds(2000)) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(espera.count())) <= 0) return std::nullopt;
    char bufer[64];
    Direccion origen;
    const auto n = s.receive_from(asio::buffer(bufer), origen);
    return std::pair(std::string(bufer, n), origen);
  }
};

std::size_t descriptores_abiertos() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

TEST(Sondas, PasesHastaQueSeParan) {
  Oido a, b;
  asio::io_context io;
  asio::ip::udp::socket propio(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  const auto puerto = propio.local_endpoint().port();

  Tiempos t;
  t.pases_densos = 5;
  t.sonda_densa = milliseconds(1);
  t.sonda_lenta = std::chrono::hours(1);
  {
    // The runtime's reactor opens its own descriptors on first use; they are not the task's.
    asio::ip::udp::socket calentar(cliente::crear_runtime_red());
    calentar.open(asio::ip::udp::v4());
  }
  const auto antes = descriptores_abiertos();
  // An IPv6 destination cannot be reached from the IPv4 socket; its failures are ignored.
  auto sondas = Sondas::lanzar(propio.native_handle(),
                               {a.direccion(), {asio::ip::make_address("::1"), 9}, b.direccion()}, t);
  ASSERT_TRUE(sondas);

  // Five dense passes, then the long pause: exactly five probes at each address, every one
  // the bare word, from the port of the attempt's own socket.
  for (Oido* o : {&a, &b}) {
    for (int i = 0; i < 5; ++i) {
      const auto d = o->oir();
      ASSERT_TRUE(d) << "sonda " << i;
      EXPECT_EQ(d->first, "tolva");
      EXPECT_EQ(d->second.port(), puerto);
    }
    EXPECT_FALSE(o->oir(milliseconds(300)));
  }

  // Stopping ends the task during its pause and closes its duplicate of the socket.
  sondas->parar();
  for (int i = 0; i < 200 && descriptores_abiertos() != antes; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(descriptores_abiertos(), antes);
  // The original socket still works.
  propio.send_to(asio::buffer("x", 1), a.direccion());
  EXPECT_EQ(a.oir()->first, "x");
}

TEST(Sondas, SinSocketNoHayTarea) {
  EXPECT_FALSE(Sondas::lanzar(-1, {}, Tiempos{}));
}

TEST(Sondas, DestruirLasPara) {
  Oido a;
  asio::io_context io;
  asio::ip::udp::socket propio(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  Tiempos t;
  t.sonda_densa = milliseconds(1);
  t.sonda_lenta = milliseconds(1);
  {
    auto sondas = Sondas::lanzar(propio.native_handle(), {a.direccion()}, t);
    ASSERT_TRUE(sondas);
    ASSERT_TRUE(a.oir());
  }
  // After the object is gone the probes stop: drain what was in flight, then silence.
  while (a.oir(milliseconds(300))) {
  }
  EXPECT_FALSE(a.oir(milliseconds(300)));
}

}  // namespace
}  // namespace encuentro::directa
