// The encoders' scaler next to libyuv's bilinear ARGBScale on the same images (libyuv is only
// the yardstick here: it rounds differently, so the product cannot use it), and the I420
// conversion next to libyuv's ARGBToI420. Our scaler on one thread and with its helper
// threads, as the encoders run it. Prints medians and the ratio to libyuv measured alongside.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "nucleo/codificar/imagen.h"

namespace {

using reloj = std::chrono::steady_clock;
using namespace nucleo::codificar;

constexpr int VUELTAS = 25;

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median milliseconds of each function, their runs taken in turn so both see the same machine.
std::vector<double> medir(const std::vector<std::function<void()>>& fs) {
  std::vector<std::vector<double>> t(fs.size());
  for (auto& f : fs) f();  // warm-up: buffers, weights, threads
  for (int i = 0; i < VUELTAS; ++i)
    for (std::size_t k = 0; k < fs.size(); ++k) {
      const auto a = reloj::now();
      fs[k]();
      t[k].push_back(std::chrono::duration<double, std::milli>(reloj::now() - a).count());
    }
  std::vector<double> m;
  for (auto& v : t) m.push_back(mediana(v));
  return m;
}

// A screen-like image: text-sized detail and flat areas, opaque.
std::vector<std::uint8_t> pantalla(int w, int h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::mt19937 gen(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      const bool texto = (y / 16) % 3 == 0 && (gen() & 3) == 0;
      p[0] = texto ? 20 : static_cast<std::uint8_t>(200 + x % 40);
      p[1] = texto ? 20 : static_cast<std::uint8_t>(180 + y % 50);
      p[2] = texto ? 20 : 230;
      p[3] = 0xFF;
    }
  return px;
}

}  // namespace

int main() {
  const char* niveles[] = {"sin SIMD", "SSE4.1", "AVX2"};
  fmt::print("escalador (instrucciones {}), mediana de {} vueltas\n",
             niveles[static_cast<int>(simd_disponible())], VUELTAS);
  bool cumple = true;
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    const int nw = 1600, nh = 900;
    const auto px = pantalla(w, h);
    std::vector<std::uint8_t> dst(std::size_t(nw) * nh * 4);
    Escalador solo({simd_disponible(), 0}), repartido;
    const auto m = medir({
        [&] {
          libyuv::ARGBScale(px.data(), w * 4, w, h, dst.data(), nw * 4, nw, nh,
                            libyuv::kFilterBilinear);
        },
        [&] { (void)solo.remuestrear(px, w, h, nw, nh, true); },
        [&] { (void)repartido.remuestrear(px, w, h, nw, nh, true); },
    });
    fmt::print("  {}x{} -> {}x{}: libyuv {:.2f} ms; nuestro {:.2f} ms en un hilo ({:.2f}x), "
               "{:.2f} ms con ayudantes ({:.2f}x)\n",
               w, h, nw, nh, m[0], m[1], m[1] / m[0], m[2], m[2] / m[0]);
    cumple = cumple && m[1] / m[0] <= 1.3;
  }
  {
    const int w = 1600, h = 900;
    const auto px = pantalla(w, h);
    std::vector<std::uint8_t> yuv(std::size_t(w) * h * 3 / 2);
    Escalador solo({simd_disponible(), 0});
    const auto m = medir({
        [&] {
          libyuv::ARGBToI420(px.data(), w * 4, yuv.data(), w, yuv.data() + w * h, w / 2,
                             yuv.data() + w * h * 5 / 4, w / 2, w, h);
        },
        [&] { solo.convertir_i420(px.data(), std::size_t(w) * 4, w, h, true, yuv.data()); },
    });
    fmt::print("  conversión a I420 de {}x{}: libyuv {:.2f} ms; nuestra {:.2f} ms en un hilo ({:.2f}x)\n",
               w, h, m[0], m[1], m[1] / m[0]);
  }
  fmt::print("objetivo (un hilo <= 1.3x libyuv a 1080p y desde 4K): {}\n", cumple ? "cumplido" : "NO cumplido");
  return 0;
}
