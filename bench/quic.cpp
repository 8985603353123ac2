// The direct QUIC path on loopback next to plain TCP: throughput of one stream one way and
// the round trip of one byte, in the same run.
//
// QUIC: two endpoints on the network runtime, the pinned handshake and token proof, then the
// stream pair. TCP: a loopback pair with no-delay, a writer thread and this thread reading.
// Prints MB/s (best of a few rounds) and the median round trip in microseconds.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "encuentro/cliente/runtime.h"
#include "encuentro/directa/quic.h"
#include "tests/fixtures/red.h"

namespace {

namespace asio = boost::asio;
using namespace encuentro::directa;
using asio::ip::udp;
using Reloj = std::chrono::steady_clock;

// VOLUMEN is an exact multiple of TROZO, 1024 writes. The senders write whole chunks until they
// reach the total, so another ratio would leave surplus bytes in the stream for the ping to read.
constexpr std::size_t VOLUMEN = 64u << 20;
constexpr std::size_t TROZO = 64 * 1024;
constexpr int RONDAS = 3;
constexpr int IDAS_Y_VUELTAS = 2000;

[[noreturn]] void morir(const char* que) {
  std::fprintf(stderr, "bench_quic: %s\n", que);
  std::exit(1);
}

asio::io_context& runtime() { return encuentro::cliente::crear_runtime_red(); }

template <typename T>
T esperar(asio::awaitable<T> a) {
  // Blocks the calling thread until the coroutine ends, so it must not be called from the thread
  // that runs the io_context, which would then wait on itself.
  return asio::co_spawn(runtime(), std::move(a), asio::use_future).get();
}

// Decimal megabytes: 67,108,864 bytes in 0.1 s give 671.1 MB/s.
double mb_s(std::size_t bytes, Reloj::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Takes its own copy to sort. With 2000 samples it picks index 1000, the upper of the two middle
// ones. The vector must not be empty.
double mediana_us(std::vector<Reloj::duration> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

// ---- QUIC ----

struct ParQuic {
  ParDirecto dialer, acceptor;
};

// Endpoint a accepts and is the only one given the server configuration; b dials with the
// certificate and token that a's side generated. Any failure ends the program, so the caller
// always gets a connected pair.
ParQuic conectar_quic() {
  auto cert = generar_certificado();
  if (!cert) morir("certificado");
  udp::socket a(runtime(), udp::endpoint(asio::ip::address_v4::any(), 0));
  udp::socket b(runtime(), udp::endpoint(asio::ip::address_v4::any(), 0));
  // Read before the socket is moved into its endpoint; the system chose the port, and the dialer
  // needs it.
  const auto puerto = a.local_endpoint().port();
  auto ea = crear_endpoint(runtime().get_executor(), std::move(a), cert->servidor);
  auto eb = crear_endpoint(runtime().get_executor(), std::move(b), nullptr);
  if (!ea || !eb) morir("endpoint");
  const auto limite = Reloj::now() + std::chrono::seconds(3);
  // Both sides are started before either result is awaited, because the handshake needs them to
  // answer each other. They share one deadline of three seconds.
  auto fa = asio::co_spawn(runtime(), aceptar_directa(*ea, cert->token, limite), asio::use_future);
  auto fb = asio::co_spawn(runtime(),
                           conectar_directa(*eb, cert->der, cert->token,
                                            {udp::endpoint(asio::ip::make_address("127.0.0.1"), puerto)},
                                            limite),
                           asio::use_future);
  auto pb = fb.get();
  auto pa = fa.get();
  if (!pa || !pb) morir("carrera");
  return {std::move(*pb), std::move(*pa)};
}

// The writer is held by reference across suspensions, so the pair has to outlive the coroutine.
// The first write error stops it and is returned.
asio::awaitable<std::expected<void, std::error_code>> mandar(EscritorDirecto& w, std::size_t total) {
  std::vector<std::uint8_t> datos(TROZO, 0x5a);
  for (std::size_t n = 0; n < total; n += TROZO) {
    auto r = co_await w.escribir_todo(datos);
    if (!r) co_return r;
  }
  co_return std::expected<void, std::error_code>{};
}

// Returns the bytes actually read, fewer than total if the stream ends or fails, so callers have
// to compare the count.
asio::awaitable<std::size_t> recibir(LectorDirecto& r, std::size_t total) {
  std::vector<std::uint8_t> buf(8192);
  std::size_t n = 0;
  while (n < total) {
    auto k = co_await r.leer(buf);
    if (!k || *k == 0) break;
    n += *k;
  }
  co_return n;
}

// One coroutine plays both ends, so the four steps run strictly one after another. A failure cuts
// the vector short, which main detects by its size.
asio::awaitable<std::vector<Reloj::duration>> ping_quic(ParQuic& p) {
  std::vector<Reloj::duration> v;
  std::uint8_t b[1] = {1};
  for (int i = 0; i < IDAS_Y_VUELTAS; ++i) {
    const auto t0 = Reloj::now();
    if (!co_await p.dialer.escritor.escribir_todo(b)) break;
    if (!co_await recibir(p.acceptor.lector, 1)) break;
    if (!co_await p.acceptor.escritor.escribir_todo(b)) break;
    if (!co_await recibir(p.dialer.lector, 1)) break;
    v.push_back(Reloj::now() - t0);
  }
  co_return v;
}

// ---- TCP ----

void escribir_todo(int fd, const std::uint8_t* d, std::size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error that morir reports instead of a SIGPIPE.
    const auto k = ::send(fd, d, n, MSG_NOSIGNAL);
    if (k <= 0) morir("send");
    d += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Returns only once all n bytes are in; a closed connection counts as a failure.
std::size_t leer(int fd, std::uint8_t* d, std::size_t n) {
  std::size_t total = 0;
  while (total < n) {
    const auto k = ::recv(fd, d + total, n - total, 0);
    if (k <= 0) morir("recv");
    total += static_cast<std::size_t>(k);
  }
  return total;
}

}  // namespace

int main() {
  auto quic = conectar_quic();
  auto [tcp_a, tcp_b] = fixtures::par_tcp();
  // No-delay lets a one-byte segment leave at once even while earlier data is unacknowledged.
  int uno = 1;
  ::setsockopt(tcp_a.get(), IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  ::setsockopt(tcp_b.get(), IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);

  double mejor_quic = 0, mejor_tcp = 0;
  for (int r = 0; r < RONDAS; ++r) {
    const auto t0 = Reloj::now();
    // Sending runs on the runtime while this thread waits for the receiver. They have to overlap:
    // flow control would stall the sender if nobody read.
    auto envio = asio::co_spawn(runtime(), mandar(quic.dialer.escritor, VOLUMEN), asio::use_future);
    const auto n = esperar(recibir(quic.acceptor.lector, VOLUMEN));
    if (!envio.get() || n != VOLUMEN) morir("envío QUIC");
    mejor_quic = std::max(mejor_quic, mb_s(VOLUMEN, Reloj::now() - t0));

    const auto t1 = Reloj::now();
    std::thread escritor([fd = tcp_a.get()] {
      std::vector<std::uint8_t> datos(TROZO, 0x5a);
      for (std::size_t k = 0; k < VOLUMEN; k += TROZO) escribir_todo(fd, datos.data(), datos.size());
    });
    // The same read size as in recibir, so both paths are drained in pieces of at most 8 KiB.
    std::vector<std::uint8_t> buf(8192);
    for (std::size_t k = 0; k < VOLUMEN;) k += leer(tcp_b.get(), buf.data(), std::min(buf.size(), VOLUMEN - k));
    escritor.join();
    mejor_tcp = std::max(mejor_tcp, mb_s(VOLUMEN, Reloj::now() - t1));
  }

  // Runs after the bulk rounds, each of which read exactly what was sent, so no old bytes can pass
  // for a ping.
  const auto rtt_quic = esperar(ping_quic(quic));
  if (rtt_quic.size() != IDAS_Y_VUELTAS) morir("ida y vuelta QUIC");
  std::vector<Reloj::duration> rtt_tcp;
  std::uint8_t b = 1;
  // One thread can play both ends here because the kernel buffers the byte between the write and
  // the read.
  for (int i = 0; i < IDAS_Y_VUELTAS; ++i) {
    const auto t0 = Reloj::now();
    escribir_todo(tcp_a.get(), &b, 1);
    leer(tcp_b.get(), &b, 1);
    escribir_todo(tcp_b.get(), &b, 1);
    leer(tcp_a.get(), &b, 1);
    rtt_tcp.push_back(Reloj::now() - t0);
  }

  std::printf("flujo QUIC directo: %8.1f MB/s   ida y vuelta %7.1f us\n", mejor_quic, mediana_us(rtt_quic));
  std::printf("TCP en loopback:    %8.1f MB/s   ida y vuelta %7.1f us\n", mejor_tcp, mediana_us(rtt_tcp));
  // Above 1 means QUIC moved more than TCP in its best round.
  std::printf("QUIC / TCP:         %8.2f\n", mejor_quic / mejor_tcp);
  // The relayed path joins this comparison once the relay exists.
  return 0;
}
