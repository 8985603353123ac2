// A viewer session over loopback against the real host on a 1920 x 1080 private Xvfb screen
// whose content changes every 16 ms, at the default configuration and at 60 frames per second
// (the viewer offers JPEG and H.264; the host picks H.264). Each change paints a marker shade;
// the frames reaching the page channel are decoded here with OpenH264 to read it, which gives
// the latency from a change being drawn to the first frame that shows it. Prints median and
// 95th percentile latency and frames per second, and next to them the baseline measured in
// the same run: one frame's work alone (capture of the changed screen, then the encoder),
// with no session around it.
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
#include "nucleo/codificar.h"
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
constexpr auto MEDIR = std::chrono::seconds(4);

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

struct Figuras {
  double mediana = 0, p95 = 0, por_segundo = 0;
  std::size_t cambios = 0;
  bool ok = false;
};

// One viewer session at `cuadros` frames per second (0: the default configuration).
Figuras medir_sesion(const std::string& pantalla, Medida& medida, std::uint32_t cuadros) {
  Figuras f;
  auto c = an::crear_configuracion();
  c.nombre = "banco";
  if (cuadros) c.cuadros_por_segundo = cuadros;
  auto creado = an::crear_anfitrion(std::move(c), "123456");
  if (!creado) return f;
  auto host = *creado;
  nucleo::captura::OpcionesCaptura oc;
  oc.pantalla = pantalla;
  host->proveedor_captura = nucleo::captura::proveedor_captura(oc);
  auto e = fixtures::escuchar_loopback();
  const auto puerto = e.puerto;
  const int fd = e.fd.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::thread aceptar([fd, host] { an::aceptar_conexiones_locales(an::Socket(fd), host); });

  fixtures::ServiciosDoble servicios;
  vi::CanalesPagina canales{std::make_unique<PaginaMedidora>(medida), std::make_unique<PaginaMuda>(),
                            std::make_unique<PaginaMuda>()};
  vi::OpcionesVisor ov;
  ov.nombre = "banco";
  auto r = vi::abrir_sesion_visor(servicios, {fmt::format("127.0.0.1:{}", puerto), "123456"},
                                  std::move(canales), ov);
  if (r) {
    std::this_thread::sleep_for(CALENTAR);
    {
      std::lock_guard l(medida.m);
      medida.latencias.clear();
      medida.cuadros = 0;
      medida.midiendo = true;
    }
    const auto inicio = reloj::now();
    std::this_thread::sleep_for(MEDIR);
    std::vector<double> latencias;
    std::size_t n;
    {
      std::lock_guard l(medida.m);
      medida.midiendo = false;
      latencias = medida.latencias;
      n = medida.cuadros;
    }
    const double segundos = std::chrono::duration<double>(reloj::now() - inicio).count();
    f = {percentil(latencias, 0.5), percentil(latencias, 0.95), static_cast<double>(n) / segundos,
         latencias.size(), r->codec == "h264" && r->ancho == ANCHO};
    std::lock_guard l(servicios.ranura.m);
    if (servicios.ranura.sesion) vi::cerrar_visor(*servicios.ranura.sesion);
    servicios.ranura.sesion.reset();
  } else {
    std::fprintf(stderr, "no se pudo conectar: %s\n", r.error().mensaje.c_str());
  }
  an::detener(*host);
  aceptar.join();
  an::esperar_sesiones(*host);
  return f;
}

// The baseline: one frame's work with nothing around it, on the same changing screen: the
// capture of a changed screen and the H.264 encoder of the default configuration.
double medir_un_cuadro(const std::string& pantalla) {
  nucleo::captura::OpcionesCaptura oc;
  oc.pantalla = pantalla;
  auto fuente = nucleo::captura::iniciar_captura(oc);
  auto cod = nucleo::codificar::crear_codificador(2, {});
  if (!fuente || !cod) return 0;
  std::vector<double> t;
  const auto fin = reloj::now() + std::chrono::seconds(2);
  while (reloj::now() < fin) {
    // A change drawn after this moment is what the frame shows.
    std::this_thread::sleep_for(PASO);
    const auto a = reloj::now();
    auto im = (*fuente)->siguiente_cuadro(std::chrono::milliseconds(100));
    if (!im || !*im) continue;
    auto salida = (*cod)->codificar(std::move(**im));
    if (!salida) return 0;
    t.push_back(std::chrono::duration<double, std::milli>(reloj::now() - a).count());
  }
  return percentil(t, 0.5);
}

}  // namespace

int main() {
  fixtures::Xvfb x(ANCHO, ALTO);
  Display* d = XOpenDisplay(x.pantalla().c_str());
  if (!d) {
    std::fprintf(stderr, "no se pudo abrir %s\n", x.pantalla().c_str());
    return 1;
  }

  Medida medida;
  std::atomic<bool> parar{false};
  // Every 16 ms on a fixed beat (62.5 changes a second, more than the frames asked for): a new
  // marker shade over the whole screen and boxes that move.
  std::thread pintor([&] {
    const int pantalla = DefaultScreen(d);
    const Window raiz = RootWindow(d, pantalla);
    GC gc = XCreateGC(d, raiz, 0, nullptr);
    auto siguiente = reloj::now();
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
      siguiente += PASO;
      std::this_thread::sleep_until(siguiente);
    }
    XFreeGC(d, gc);
  });

  const double base = medir_un_cuadro(x.pantalla());
  const Figuras normal = medir_sesion(x.pantalla(), medida, 0);
  const Figuras rapida = medir_sesion(x.pantalla(), medida, 60);
  parar = true;
  pintor.join();
  XCloseDisplay(d);
  if (!normal.ok || !rapida.ok || base <= 0) {
    std::fprintf(stderr, "la sesión no llegó a H.264 a %dx%d\n", ANCHO, ALTO);
    return 1;
  }

  fmt::print("sesión de visor, {}x{} cambiando cada {} ms, H.264 ({}x{} en la página)\n", ANCHO,
             ALTO, PASO.count(), ANCHO, ALTO);
  fmt::print("  base: el trabajo de un cuadro solo (captura y codificación), mediana {:.1f} ms\n", base);
  for (const auto& [nombre, f] : {std::pair{"30 cuadros/s (por defecto)", normal},
                                   std::pair{"60 cuadros/s", rapida}}) {
    fmt::print("  {}: latencia del dibujo al canal de cuadros mediana {:.1f} ms ({:.2f}x la base), "
               "p95 {:.1f} ms; {:.1f} cuadros/s ({} cambios)\n",
               nombre, f.mediana, f.mediana / base, f.p95, f.por_segundo, f.cambios);
  }
  const bool ok30 = normal.mediana < 25;
  const bool ok60 = rapida.mediana < 20 && rapida.p95 < 30 && rapida.por_segundo >= 55;
  fmt::print("  objetivo por defecto (mediana < 25 ms): {}\n", ok30 ? "cumplido" : "NO cumplido");
  fmt::print("  objetivo a 60 (mediana < 20 ms, p95 < 30 ms, >= 55 cuadros/s): {}\n",
             ok60 ? "cumplido" : "NO cumplido");
  return 0;
}
