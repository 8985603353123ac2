// The host over loopback with the test-pattern source and the real JPEG encoder, driven by the
// scripted viewer: time from a viewer's connect to Bienvenida (median of 50 sessions), and
// frames per second delivered to a viewer that acknowledges each frame at once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nucleo/anfitrion.h"
#include "tests/fixtures/dobles_sesion.h"
#include "tests/fixtures/red.h"
#include "tests/fixtures/visor_guion.h"

namespace {

namespace an = nucleo::anfitrion;
namespace pr = nucleo::protocolo;
using reloj = std::chrono::steady_clock;

std::shared_ptr<an::Anfitrion> crear(std::uint32_t cuadros, std::uint32_t ancho, std::uint32_t alto) {
  auto c = an::crear_configuracion();
  c.cuadros_por_segundo = cuadros;
  auto host = *an::crear_anfitrion(c, "123456");
  auto patron = std::make_shared<fixtures::ControlPatron>();
  patron->ancho = ancho;
  patron->alto = alto;
  host->proveedor_captura = fixtures::proveedor_patron(patron);
  return host;
}

fixtures::VisorGuion conectar(const std::shared_ptr<an::Anfitrion>& host) {
  auto [cliente, servidor] = fixtures::par_tcp();
  an::aceptar_sesion(host, an::Socket(servidor.release()), "127.0.0.1:1", false, std::nullopt);
  return fixtures::VisorGuion(std::move(cliente));
}

void esperar_libre(const std::shared_ptr<an::Anfitrion>& host) {
  while (host->ocupado.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void hasta_bienvenida() {
  auto host = crear(30, 1280, 720);
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = reloj::now();
    auto v = conectar(host);
    auto b = v.entrar("123456");
    const auto t1 = reloj::now();
    if (!b) {
      fmt::print(stderr, "sesión rechazada: {}\n", b.error().mostrar());
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    v.enviar(pr::Adios{});
    esperar_libre(host);
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("conexión hasta Bienvenida (1280x720, patrón): mediana {:.2f} ms, mínimo {:.2f} ms, "
             "máximo {:.2f} ms en {} sesiones\n",
             ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  an::detener(*host);
  an::esperar_sesiones(*host);
}

void cuadros_por_segundo(std::uint32_t cps, std::uint32_t ancho, std::uint32_t alto) {
  auto host = crear(cps, ancho, alto);
  auto v = conectar(host);
  if (!v.entrar("123456")) std::exit(1);
  const auto duracion = std::chrono::seconds(3);
  const auto t0 = reloj::now();
  int cuadros = 0;
  std::size_t bytes = 0;
  while (reloj::now() - t0 < duracion) {
    auto c = v.esperar<pr::Cuadro>();
    if (!c) std::exit(1);
    ++cuadros;
    bytes += c->jpeg.size();
    v.enviar(pr::Listo{});
  }
  const double s = std::chrono::duration<double>(reloj::now() - t0).count();
  fmt::print("cuadros entregados ({}x{}, JPEG, {} por segundo configurados): {:.1f} por segundo, "
             "{:.1f} KB de media\n",
             ancho, alto, cps, cuadros / s, bytes / 1024.0 / std::max(cuadros, 1));
  v.enviar(pr::Adios{});
  esperar_libre(host);
  an::detener(*host);
  an::esperar_sesiones(*host);
}

}  // namespace

int main() {
  hasta_bienvenida();
  cuadros_por_segundo(30, 1280, 720);
  cuadros_por_segundo(240, 1280, 720);
  cuadros_por_segundo(240, 320, 240);
  return 0;
}
