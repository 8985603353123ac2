// Sessions by device ID in the network lab over an 80 ms round trip (40 ms each way on the
// host's link), once on the relay (the server joins with plain "UNIDOS") and once moved to the
// direct path, both homes behind port-keeping NAT. The host program paints moving content on a
// 1600 x 900 private screen at its default configuration; the viewer offers JPEG and H.264.
// Prints for each path: connect to first frame, frames per second and median latency (from
// the moment the host painted a time stamp to the frame showing it decoded at the viewer),
// and the throughput of a 20 MB file, next to the bounds the protocol's windows set at that
// round trip: 2 frames not yet acknowledged, and 8 file chunks of 32 KiB in flight.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/fixtures/laboratorio.h"

namespace {

namespace lab = fixtures::laboratorio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto IDA = 40ms;
constexpr double IDA_Y_VUELTA = 2 * IDA.count() / 1000.0;
constexpr int ANCHO = 1600, ALTO = 900;
constexpr std::size_t ARCHIVO = 20u << 20;
constexpr double CUADROS_SIN_CONFIRMAR = 2, TROZOS_EN_VUELO = 8, TROZO = 32 * 1024;
constexpr double MEDIR_SEGUNDOS = 5;

std::string campo(const std::string& linea, std::string_view clave) {
  const auto i = linea.find(" " + std::string(clave) + "=");
  if (i == std::string::npos) return "?";
  const auto desde = i + clave.size() + 2;
  return linea.substr(desde, linea.find(' ', desde) - desde);
}

struct Figuras {
  std::string primer_cuadro, directa = "-", cuadros, mediana, p95, archivo;
};

std::optional<Figuras> medir(bool directo) {
  lab::Plano plano;
  plano.anfitrion.enlace.retraso = IDA;
  plano.directo = directo;
  lab::Laboratorio l(plano);
  const auto recibidos = l.carpeta() / "recibidos";
  fs::create_directories(recibidos);
  l.lanzar_anfitrion(l.lanzar_pantalla(ANCHO, ALTO), recibidos);
  const auto origen = l.carpeta() / "veinte.bin";
  {
    std::string datos(ARCHIVO, '\0');
    for (std::size_t i = 0; i < datos.size(); ++i) datos[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(origen, std::ios::binary) << datos;
  }

  auto& proceso = l.lanzar_visor();
  lab::Lineas visor(proceso);
  auto es = [](std::string_view p) { return [p](const std::string& s) { return s.starts_with(p); }; };
  Figuras f;
  const auto conectado = visor.esperar([](auto& s) { return s.starts_with("CONECTADO") || s.starts_with("NO-CONECTADO"); }, 30s);
  if (!conectado || !visor[*conectado].starts_with("CONECTADO")) {
    std::fprintf(stderr, "bench_laboratorio: el visor no se conectó: %s\n", conectado ? visor[*conectado].c_str() : "");
    return std::nullopt;
  }
  const auto primero = visor.esperar(es("PRIMER-CUADRO"));
  if (!primero) return std::nullopt;
  f.primer_cuadro = campo(visor[*primero], "ms");
  if (directo) {
    const auto directa = visor.esperar(es("DIRECTA"), 20s);
    if (!directa) {
      std::fprintf(stderr, "bench_laboratorio: la sesión no pasó al camino directo\n");
      return std::nullopt;
    }
    f.directa = campo(visor[*directa], "ms");
  } else {
    std::this_thread::sleep_for(1s);  // past the first frames
  }
  auto desde = visor.todas().size();
  proceso.escribir(fmt::format("medir {}\n", MEDIR_SEGUNDOS));
  const auto medida = visor.esperar(es("MEDIDA"), 30s, desde);
  if (!medida) return std::nullopt;
  f.cuadros = campo(visor[*medida], "fps");
  f.mediana = campo(visor[*medida], "latencia_mediana");
  f.p95 = campo(visor[*medida], "latencia_p95");

  desde = visor.todas().size();
  proceso.escribir("archivo " + origen.string() + "\n");
  const auto hecho = visor.esperar(es("ARCHIVO"), 120s, desde);
  if (!hecho || visor[*hecho].find(" listo ") == std::string::npos) {
    std::fprintf(stderr, "bench_laboratorio: el archivo no llegó: %s\n", hecho ? visor[*hecho].c_str() : "");
    return std::nullopt;
  }
  const double segundos = std::stod(campo(visor[*hecho], "ms")) / 1000.0;
  f.archivo = fmt::format("{:.2f}", static_cast<double>(ARCHIVO) / 1e6 / segundos);
  proceso.escribir("cerrar\n");
  proceso.esperar(20s);
  return f;
}

}  // namespace

int main() {
  if (auto motivo = lab::por_que_no_hay_laboratorio()) {
    std::printf("bench_laboratorio: sin laboratorio de red (%s)\n", motivo->c_str());
    return 0;
  }
  const double cota_cuadros = CUADROS_SIN_CONFIRMAR / IDA_Y_VUELTA;
  const double cota_archivo = TROZOS_EN_VUELO * TROZO / IDA_Y_VUELTA / 1e6;
  std::printf("laboratorio de red: ida y vuelta de %.0f ms, pantalla %dx%d, configuración por defecto, "
              "NAT que conserva puertos en las dos casas\n",
              IDA_Y_VUELTA * 1000, ANCHO, ALTO);
  std::printf("%-8s %18s %16s %13s %16s %12s %20s\n", "camino", "primer cuadro (ms)", "directo en (ms)",
              "cuadros/s", "cota cuadros/s", "latencia (ms)", "archivo 20 MB (MB/s)");
  int fallos = 0;
  for (const bool directo : {false, true}) {
    try {
      const auto f = medir(directo);
      if (!f) {
        ++fallos;
        continue;
      }
      std::printf("%-8s %18s %16s %13s %16.1f %6s (p95 %s) %9s (cota %.2f)\n", directo ? "directo" : "relevo",
                  f->primer_cuadro.c_str(), f->directa.c_str(), f->cuadros.c_str(), cota_cuadros,
                  f->mediana.c_str(), f->p95.c_str(), f->archivo.c_str(), cota_archivo);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_laboratorio: %s\n", e.what());
      ++fallos;
    }
  }
  return fallos == 0 ? 0 : 1;
}
