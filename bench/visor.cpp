// A viewer session over loopback against the real host on a 1920 x 1080 private Xvfb screen
// whose content changes every 16 ms, at the default configuration (the viewer offers JPEG
// and H.264; the host picks H.264). Each change paints a marker shade; the frames reaching
// the page channel are decoded here with OpenH264 to read it, which gives the latency from a
// change being drawn to the first frame that shows it. Prints median and 95th percentile
// latency and frames per second.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nucleo/anfitrion.h"
#include "nucleo/captura.h"
#include "nucleo/visor.h"
#include "tests/fixtures/red.h"
#include "tests/fixtures/servicios_visor.h"
#include "tests/fixtures/xvfb.h"

namespace {

using reloj = std::chrono::steady_clock;
namespace an = nucleo::anfitrion;
namespace vi = nucleo::visor;

constexpr int ANCHO = 1920, ALTO = 1080;
constexpr int TONOS = 8;
constexpr auto PASO = std::chrono::milliseconds(16);
constexpr auto CALENTAR = std::chrono::seconds(1);
constexpr auto MEDIR = std::chrono::seconds(8);

int gris_de(int k) { return k * 32 + 16; }
// The luma the host's conversion gives a gray pixel.
int luma_de(int g) { return 16 + ((66 * g + 129 * g + 25 * g) >> 8); }

struct Medida {
  std::mutex m;
  std::array<reloj::time_point, TONOS> dibujado{};  // when each shade was last drawn
  std::array<bool, TONOS> visto{};                  // its first frame already counted
  std::vector<double> latencias;
  std::size_t cuadros = 0;
  bool midiendo = false;
};

// The page's frame channel: decodes each frame and reads the marker shade.
class PaginaMedidora : public vi::CanalPagina {
 public:
  explicit PaginaMedidora(Medida& m) : m_(m) {
    WelsCreateDecoder(&dec_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&p);
  }
  ~PaginaMedidora() override {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  bool enviar_bytes(nucleo::protocolo::Bytes d) override {
    const auto llegada = reloj::now();
    if (d.empty() || (d[0] != 1 && d[0] != 2)) return true;
    unsigned char* planos[3] = {};
    SBufferInfo info{};
    dec_->DecodeFrameNoDelay(d.data() + 1, static_cast<int>(d.size() - 1), planos, &info);
    if (info.iBufferStatus != 1) return true;
    const int paso = info.UsrData.sSystemBuffer.iStride[0];
    // The marker: the top-left corner, which the moving boxes never cover.
    int suma = 0;
    for (int y = 8; y < 16; ++y)
      for (int x = 8; x < 16; ++x) suma += planos[0][y * paso + x];
    const int luma = suma / 64;
    int tono = 0;
    for (int k = 1; k < TONOS; ++k) {
      if (std::abs(luma_de(gris_de(k)) - luma) < std::abs(luma_de(gris_de(tono)) - luma)) tono = k;
    }
    std::lock_guard l(m_.m);
    if (!m_.midiendo) return true;
    ++m_.cuadros;
    if (!m_.visto[tono] && m_.dibujado[tono] != reloj::time_point{}) {
      m_.visto[tono] = true;
      m_.latencias.push_back(std::chrono::duration<double, std::milli>(llegada - m_.dibujado[tono]).count());
    }
    return true;
  }
  bool enviar_json(std::string) override { return true; }

 private:
  Medida& m_;
  ISVCDecoder* dec_ = nullptr;
};

class PaginaMuda : public vi::CanalPagina {
 public:
  bool enviar_bytes(nucleo::protocolo::Bytes) override { return true; }
  bool enviar_json(std::string) override { return true; }
};

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  fixtures::Xvfb x(ANCHO, ALTO);
  Display* d = XOpenDisplay(x.pantalla().c_str());
  if (!d) {
    std::fprintf(stderr, "no se pudo abrir %s\n", x.pantalla().c_str());
    return 1;
  }

  auto c = an::crear_configuracion();
  c.nombre = "banco";
  auto creado = an::crear_anfitrion(std::move(c), "123456");
  if (!creado) return 1;
  auto host = *creado;
  nucleo::captura::OpcionesCaptura oc;
  oc.pantalla = x.pantalla();
  host->proveedor_captura = nucleo::captura::proveedor_captura(oc);
  auto e = fixtures::escuchar_loopback();
  const auto puerto = e.puerto;
  const int fd = e.fd.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::thread aceptar([fd, host] { an::aceptar_conexiones_locales(an::Socket(fd), host); });

  Medida medida;
  std::atomic<bool> parar{false};
  // Every 16 ms: a new marker shade over the whole screen and boxes that move.
  std::thread pintor([&] {
    const int pantalla = DefaultScreen(d);
    const Window raiz = RootWindow(d, pantalla);
    GC gc = XCreateGC(d, raiz, 0, nullptr);
    for (int n = 0; !parar.load(); ++n) {
      const int k = n % TONOS;
      const int g = gris_de(k);
      XSetForeground(d, gc, (static_cast<unsigned long>(g) << 16) | (g << 8) | g);
      XFillRectangle(d, raiz, gc, 0, 0, ANCHO, ALTO);
      for (int b = 0; b < 12; ++b) {
        XSetForeground(d, gc, 0x203040u * static_cast<unsigned>(b + 1) + static_cast<unsigned>(n * 7));
        const int px = 200 + (n * 9 + b * 137) % (ANCHO - 400);
        const int py = 200 + (n * 5 + b * 71) % (ALTO - 400);
        XFillRectangle(d, raiz, gc, px, py, 160, 120);
      }
      XSync(d, False);
      {
        std::lock_guard l(medida.m);
        medida.dibujado[k] = reloj::now();
        medida.visto[k] = false;
      }
      std::this_thread::sleep_for(PASO);
    }
    XFreeGC(d, gc);
  });

  fixtures::ServiciosDoble servicios;
  vi::CanalesPagina canales{std::make_unique<PaginaMedidora>(medida), std::make_unique<PaginaMuda>(),
                            std::make_unique<PaginaMuda>()};
  vi::OpcionesVisor ov;
  ov.nombre = "banco";
  auto r = vi::abrir_sesion_visor(servicios, {fmt::format("127.0.0.1:{}", puerto), "123456"},
                                  std::move(canales), ov);
  if (!r) {
    std::fprintf(stderr, "no se pudo conectar: %s\n", r.error().mensaje.c_str());
    parar = true;
    pintor.join();
    an::detener(*host);
    aceptar.join();
    return 1;
  }
  std::this_thread::sleep_for(CALENTAR);
  {
    std::lock_guard l(medida.m);
    medida.midiendo = true;
  }
  const auto inicio = reloj::now();
  std::this_thread::sleep_for(MEDIR);
  std::vector<double> latencias;
  std::size_t cuadros;
  {
    std::lock_guard l(medida.m);
    medida.midiendo = false;
    latencias = medida.latencias;
    cuadros = medida.cuadros;
  }
  const double segundos = std::chrono::duration<double>(reloj::now() - inicio).count();

  {
    std::lock_guard l(servicios.ranura.m);
    if (servicios.ranura.sesion) vi::cerrar_visor(*servicios.ranura.sesion);
    servicios.ranura.sesion.reset();
  }
  parar = true;
  pintor.join();
  an::detener(*host);
  aceptar.join();
  an::esperar_sesiones(*host);
  XCloseDisplay(d);

  const double mediana = percentil(latencias, 0.5);
  fmt::print("sesión de visor, {}x{} cambiando cada {} ms, códec {} ({}x{} en la página)\n", ANCHO, ALTO,
             PASO.count(), r->codec, r->ancho, r->alto);
  fmt::print("  latencia del dibujo al canal de cuadros: mediana {:.1f} ms, p95 {:.1f} ms ({} cambios)\n",
             mediana, percentil(latencias, 0.95), latencias.size());
  fmt::print("  cuadros por segundo: {:.1f}\n", static_cast<double>(cuadros) / segundos);
  fmt::print("  objetivo: mediana < 50 ms: {}\n", mediana < 50 ? "sí" : "NO");
  return 0;
}
