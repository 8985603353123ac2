// Relay throughput and round-trip latency through the test rendezvous server on loopback,
// next to a plain loopback TCP connection in the same run.
//
// A host registers with the server and answers one call; the viewer places it. Through the
// two loopback streams the call hands back (viewer -> relay -> server -> relay -> host):
//   - throughput: VOLUMEN bytes one way, best of RONDAS, in MB/s;
//   - latency: VUELTAS round trips of a 64-byte message echoed by the host, median and 99th
//     percentile in microseconds.
// The same two figures over a direct loopback TCP pair, and the ratio. A few seconds in all.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/registro.h"
#include "encuentro/cliente/runtime.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"
#include "tests/fixtures/red.h"

namespace {

namespace cl = encuentro::cliente;
using Reloj = std::chrono::steady_clock;

constexpr std::size_t VOLUMEN = 64u << 20;
constexpr int RONDAS = 3;
constexpr int VUELTAS = 2000;
constexpr std::size_t MENSAJE = 64;
constexpr encuentro::IdEquipo ID = 123456789;

[[noreturn]] void morir(const char* que) {
  std::fprintf(stderr, "bench_relevo: %s\n", que);
  std::exit(1);
}

bool escribir(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool leer(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// MB/s of VOLUMEN bytes from `a` to `b`, best of RONDAS.
double caudal(int a, int b) {
  std::vector<std::uint8_t> datos(1u << 20, 0x5a);
  double mejor = 0;
  for (int r = 0; r < RONDAS; ++r) {
    const auto inicio = Reloj::now();
    std::thread lector([b] {
      std::vector<std::uint8_t> buf(1u << 20);
      std::size_t resto = VOLUMEN;
      while (resto > 0) {
        const std::size_t n = std::min(resto, buf.size());
        if (!leer(b, buf.data(), n)) morir("lectura cortada");
        resto -= n;
      }
    });
    for (std::size_t hecho = 0; hecho < VOLUMEN; hecho += datos.size())
      if (!escribir(a, datos.data(), datos.size())) morir("escritura cortada");
    lector.join();
    const double s = std::chrono::duration<double>(Reloj::now() - inicio).count();
    mejor = std::max(mejor, static_cast<double>(VOLUMEN) / s / 1e6);
  }
  return mejor;
}

struct Latencia {
  double mediana_us = 0;
  double p99_us = 0;
};

// Round trips of MENSAJE bytes from `a`, echoed at `b`.
Latencia latencia(int a, int b) {
  std::thread eco([b] {
    std::uint8_t buf[MENSAJE];
    for (int i = 0; i < VUELTAS; ++i)
      if (!leer(b, buf, MENSAJE) || !escribir(b, buf, MENSAJE)) morir("eco cortado");
  });
  std::vector<double> tiempos;
  tiempos.reserve(VUELTAS);
  std::uint8_t buf[MENSAJE] = {};
  for (int i = 0; i < VUELTAS; ++i) {
    const auto t0 = Reloj::now();
    if (!escribir(a, buf, MENSAJE) || !leer(a, buf, MENSAJE)) morir("vuelta cortada");
    tiempos.push_back(std::chrono::duration<double, std::micro>(Reloj::now() - t0).count());
  }
  eco.join();
  std::sort(tiempos.begin(), tiempos.end());
  return {tiempos[tiempos.size() / 2], tiempos[tiempos.size() * 99 / 100]};
}

}  // namespace

int main() {
  fixtures::ServidorEncuentro servidor;
  servidor.anotar_binarios(false);

  // The host side: the real registration loop; the one call is answered on its thread.
  std::mutex m;
  std::condition_variable cv;
  std::optional<cl::ResultadoEncuentro<cl::FlujoLocal>> del_anfitrion;
  auto parar = std::make_shared<std::atomic<bool>>(false);
  cl::Registro registro;
  registro.servidor = servidor.servidor();
  registro.identidad.id = ID;
  registro.parar = parar;
  registro.llamada = [&](std::string s, cl::Llamada llamada) {
    auto r = cl::esperar_tarea_red<cl::FlujoLocal>(cl::atender_llamada(std::move(s), llamada.llamada));
    std::lock_guard l(m);
    del_anfitrion = std::move(r);
    cv.notify_all();
  };
  std::thread hilo([registro] { cl::registrar_bloqueando(registro); });
  if (!servidor.esperar([&] { return !servidor.registros().empty(); })) morir("sin registro");

  auto del_visor = cl::esperar_tarea_red<cl::FlujoLocal>(
      cl::llamar_equipo(servidor.servidor(), fmt::format("LLAMAR {} -", ID), {}));
  if (!del_visor) morir("la llamada falló");
  {
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return del_anfitrion.has_value(); }) ||
        !del_anfitrion->has_value())
      morir("el anfitrión no contestó");
  }
  const int visor = del_visor->get();
  const int anfitrion = (*del_anfitrion)->get();

  auto [tcp_a, tcp_b] = fixtures::par_tcp();

  const double mb_relevo = caudal(visor, anfitrion);
  const double mb_tcp = caudal(tcp_a.get(), tcp_b.get());
  const auto lat_relevo = latencia(visor, anfitrion);
  const auto lat_tcp = latencia(tcp_a.get(), tcp_b.get());

  std::printf("relevo por el servidor de prueba: %8.1f MB/s, ida y vuelta mediana %7.1f us, p99 %7.1f us\n",
              mb_relevo, lat_relevo.mediana_us, lat_relevo.p99_us);
  std::printf("TCP directo en loopback:          %8.1f MB/s, ida y vuelta mediana %7.1f us, p99 %7.1f us\n",
              mb_tcp, lat_tcp.mediana_us, lat_tcp.p99_us);
  std::printf("relevo / TCP: caudal %.2f, latencia mediana x%.1f\n", mb_relevo / mb_tcp,
              lat_relevo.mediana_us / lat_tcp.mediana_us);

  del_visor = cl::FlujoLocal();
  {
    std::lock_guard l(m);
    del_anfitrion.reset();
  }
  parar->store(true);
  hilo.join();
  return 0;
}
