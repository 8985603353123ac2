#include "nucleo/codificar/imagen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace nucleo::codificar {

std::pair<std::uint32_t, std::uint32_t> tamano_destino(std::uint32_t ancho, std::uint32_t alto,
                                                       std::uint32_t ancho_maximo, bool par) {
  std::uint32_t w = ancho, h = alto;
  if (ancho > ancho_maximo) {
    w = ancho_maximo;
    h = static_cast<std::uint32_t>(std::uint64_t{ancho_maximo} * alto / ancho);
    h = std::max<std::uint32_t>(h, 1);
  }
  if (par) {
    w = std::max<std::uint32_t>(w & ~1u, 2);
    h = std::max<std::uint32_t>(h & ~1u, 2);
  }
  return {w, h};
}

namespace {

constexpr int PRECISION = 22;

// Fixed-point weights of a one-dimensional bilinear convolution: for output i, `cuenta[i]`
// weights starting at source index `inicio[i]`, stored `ventana` apart.
struct Pesos {
  std::vector<std::int32_t> k;
  std::vector<std::uint32_t> inicio, cuenta;
  std::uint32_t ventana = 0;
};

Pesos preparar_pesos(std::uint32_t entrada, std::uint32_t salida) {
  const double escala = double(entrada) / double(salida);
  const double fescala = std::max(escala, 1.0);
  const double soporte = 1.0 * fescala;  // the bilinear filter reaches one source pixel
  Pesos p;
  p.ventana = static_cast<std::uint32_t>(std::ceil(soporte)) * 2 + 1;
  p.k.assign(std::size_t{p.ventana} * salida, 0);
  p.inicio.resize(salida);
  p.cuenta.resize(salida);
  std::vector<double> w(p.ventana);
  for (std::uint32_t i = 0; i < salida; ++i) {
    const double centro = (i + 0.5) * escala;
    const auto minimo = static_cast<std::int64_t>(std::max(centro - soporte + 0.5, 0.0));
    auto maximo = std::min<std::int64_t>(static_cast<std::int64_t>(centro + soporte + 0.5),
                                         entrada);
    std::int64_t n = std::min<std::int64_t>(maximo - minimo, p.ventana);
    double suma = 0;
    for (std::int64_t x = 0; x < n; ++x) {
      const double d = std::abs((x + minimo - centro + 0.5) / fescala);
      w[x] = d < 1.0 ? 1.0 - d : 0.0;
      suma += w[x];
    }
    std::int32_t* k = &p.k[std::size_t{i} * p.ventana];
    for (std::int64_t x = 0; x < n; ++x) {
      const double v = suma != 0 ? w[x] / suma : 0;
      k[x] = static_cast<std::int32_t>(std::lround(v * (1 << PRECISION)));
    }
    p.inicio[i] = static_cast<std::uint32_t>(minimo);
    p.cuenta[i] = static_cast<std::uint32_t>(n);
  }
  return p;
}

inline std::uint8_t recortar(std::int32_t v) {
  v >>= PRECISION;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void pasada_horizontal(const std::uint8_t* o, std::uint32_t ancho, std::uint32_t alto,
                       std::uint8_t* d, std::uint32_t ancho_nuevo, const Pesos& p) {
  for (std::uint32_t y = 0; y < alto; ++y) {
    const std::uint8_t* fila = o + std::size_t{y} * ancho * 4;
    std::uint8_t* sal = d + std::size_t{y} * ancho_nuevo * 4;
    for (std::uint32_t x = 0; x < ancho_nuevo; ++x) {
      const std::int32_t* k = &p.k[std::size_t{x} * p.ventana];
      const std::uint8_t* s = fila + std::size_t{p.inicio[x]} * 4;
      std::int32_t a0 = 1 << (PRECISION - 1), a1 = a0, a2 = a0, a3 = a0;
      for (std::uint32_t j = 0; j < p.cuenta[x]; ++j) {
        a0 += s[j * 4 + 0] * k[j];
        a1 += s[j * 4 + 1] * k[j];
        a2 += s[j * 4 + 2] * k[j];
        a3 += s[j * 4 + 3] * k[j];
      }
      sal[x * 4 + 0] = recortar(a0);
      sal[x * 4 + 1] = recortar(a1);
      sal[x * 4 + 2] = recortar(a2);
      sal[x * 4 + 3] = recortar(a3);
    }
  }
}

void pasada_vertical(const std::uint8_t* o, std::uint32_t ancho, std::uint8_t* d,
                     std::uint32_t alto_nuevo, const Pesos& p) {
  const std::size_t paso = std::size_t{ancho} * 4;
  std::vector<std::int32_t> acc(paso);
  for (std::uint32_t y = 0; y < alto_nuevo; ++y) {
    const std::int32_t* k = &p.k[std::size_t{y} * p.ventana];
    std::fill(acc.begin(), acc.end(), 1 << (PRECISION - 1));
    for (std::uint32_t j = 0; j < p.cuenta[y]; ++j) {
      const std::uint8_t* fila = o + (std::size_t{p.inicio[y]} + j) * paso;
      const std::int32_t kj = k[j];
      for (std::size_t x = 0; x < paso; ++x) acc[x] += fila[x] * kj;
    }
    std::uint8_t* sal = d + std::size_t{y} * paso;
    for (std::size_t x = 0; x < paso; ++x) sal[x] = recortar(acc[x]);
  }
}

bool todo_opaco(std::span<const std::uint8_t> px) {
  std::uint8_t y = 0xFF;
  for (std::size_t i = 3; i < px.size(); i += 4) y &= px[i];
  return y == 0xFF;
}

void premultiplicar(std::uint8_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    const unsigned a = px[i + 3];
    for (int c = 0; c < 3; ++c) {
      const unsigned t = px[i + c] * a + 128;
      px[i + c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
    }
  }
}

void dividir_alfa(std::uint8_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    const unsigned a = px[i + 3];
    for (int c = 0; c < 3; ++c) {
      px[i + c] = a == 0 ? 0
                         : static_cast<std::uint8_t>(
                               std::min(255u, (px[i + c] * 255u + a / 2) / a));
    }
  }
}

}  // namespace

Resultado<std::vector<std::uint8_t>> remuestrear(std::span<const std::uint8_t> origen,
                                                 std::uint32_t ancho, std::uint32_t alto,
                                                 std::uint32_t ancho_nuevo,
                                                 std::uint32_t alto_nuevo) {
  if (ancho == 0 || alto == 0 || ancho_nuevo == 0 || alto_nuevo == 0)
    return std::unexpected(ErrorNucleo::codificacion(
        fmt::format("tamaño vacío al escalar {}x{} a {}x{}", ancho, alto, ancho_nuevo, alto_nuevo)));
  const std::size_t necesario = std::size_t{ancho} * alto * 4;
  if (origen.size() < necesario)
    return std::unexpected(ErrorNucleo::codificacion(fmt::format(
        "la imagen tiene {} bytes y {}x{} pide {}", origen.size(), ancho, alto, necesario)));
  origen = origen.first(necesario);

  // Screen content is opaque, and then premultiplying changes nothing.
  const bool opaco = todo_opaco(origen);
  std::vector<std::uint8_t> pre;
  if (!opaco) {
    pre.assign(origen.begin(), origen.end());
    premultiplicar(pre.data(), pre.size());
    origen = pre;
  }

  std::vector<std::uint8_t> dst(std::size_t{ancho_nuevo} * alto_nuevo * 4);
  if (ancho_nuevo == ancho) {
    pasada_vertical(origen.data(), ancho, dst.data(), alto_nuevo, preparar_pesos(alto, alto_nuevo));
  } else if (alto_nuevo == alto) {
    pasada_horizontal(origen.data(), ancho, alto, dst.data(), ancho_nuevo,
                      preparar_pesos(ancho, ancho_nuevo));
  } else {
    std::vector<std::uint8_t> tmp(std::size_t{ancho_nuevo} * alto * 4);
    pasada_horizontal(origen.data(), ancho, alto, tmp.data(), ancho_nuevo,
                      preparar_pesos(ancho, ancho_nuevo));
    pasada_vertical(tmp.data(), ancho_nuevo, dst.data(), alto_nuevo,
                    preparar_pesos(alto, alto_nuevo));
  }
  if (!opaco) dividir_alfa(dst.data(), dst.size());
  return dst;
}

Resultado<Escalado> escalar_cuadro(std::uint32_t ancho_maximo, bool par,
                                   const captura::Imagen& imagen) {
  const auto [w, h] = tamano_destino(imagen.ancho, imagen.alto, ancho_maximo, par);
  Escalado e;
  e.ancho = w;
  e.alto = h;
  const std::size_t necesario = std::size_t{imagen.ancho} * imagen.alto * 4;
  // A short buffer is refused even when nothing is scaled: the encoders read all of it.
  if (imagen.pixeles.size() < necesario)
    return std::unexpected(ErrorNucleo::codificacion(
        fmt::format("la imagen tiene {} bytes y {}x{} pide {}", imagen.pixeles.size(),
                    imagen.ancho, imagen.alto, necesario)));
  if (w == imagen.ancho && h == imagen.alto) {
    e.pixeles = std::span(imagen.pixeles).first(necesario);
    return e;
  }
  if (w + 1 >= imagen.ancho && h + 1 >= imagen.alto && w <= imagen.ancho && h <= imagen.alto) {
    // Within one pixel: drop the last column and row instead of blurring everything.
    e.propio.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(&e.propio[std::size_t{y} * w * 4],
                  &imagen.pixeles[std::size_t{y} * imagen.ancho * 4], std::size_t{w} * 4);
  } else {
    auto r = remuestrear(imagen.pixeles, imagen.ancho, imagen.alto, w, h);
    if (!r) return std::unexpected(std::move(r.error()));
    e.propio = std::move(*r);
  }
  e.pixeles = std::span(e.propio);
  return e;
}

namespace {

template <int R, int B>
void convertir(const std::uint8_t* px, std::uint32_t w, std::uint32_t h, std::uint8_t* yuv) {
  constexpr int G = 1;
  std::uint8_t* py = yuv;
  std::uint8_t* pu = yuv + std::size_t{w} * h;
  std::uint8_t* pv = pu + std::size_t{w / 2} * (h / 2);
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint8_t* f0 = px + std::size_t{y} * w * 4;
    const std::uint8_t* f1 = f0 + std::size_t{w} * 4;
    std::uint8_t* y0 = py + std::size_t{y} * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = pu + std::size_t{y / 2} * (w / 2);
    std::uint8_t* v = pv + std::size_t{y / 2} * (w / 2);
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      const std::uint8_t* a = f0 + x * 8;
      const std::uint8_t* b = f1 + x * 8;
      y0[2 * x] = static_cast<std::uint8_t>(16 + ((66 * a[R] + 129 * a[G] + 25 * a[B]) >> 8));
      y0[2 * x + 1] =
          static_cast<std::uint8_t>(16 + ((66 * a[4 + R] + 129 * a[4 + G] + 25 * a[4 + B]) >> 8));
      y1[2 * x] = static_cast<std::uint8_t>(16 + ((66 * b[R] + 129 * b[G] + 25 * b[B]) >> 8));
      y1[2 * x + 1] =
          static_cast<std::uint8_t>(16 + ((66 * b[4 + R] + 129 * b[4 + G] + 25 * b[4 + B]) >> 8));
      const int r = (a[R] + a[4 + R] + b[R] + b[4 + R] + 2) >> 2;
      const int g = (a[G] + a[4 + G] + b[G] + b[4 + G] + 2) >> 2;
      const int bl = (a[B] + a[4 + B] + b[B] + b[4 + B] + 2) >> 2;
      u[x] = static_cast<std::uint8_t>(128 + ((-38 * r - 74 * g + 112 * bl) >> 8));
      v[x] = static_cast<std::uint8_t>(128 + ((112 * r - 94 * g - 18 * bl) >> 8));
    }
  }
}

}  // namespace

void convertir_i420(const std::uint8_t* pixeles, std::uint32_t ancho, std::uint32_t alto,
                    bool bgra, std::uint8_t* yuv) {
  if (bgra)
    convertir<2, 0>(pixeles, ancho, alto, yuv);
  else
    convertir<0, 2>(pixeles, ancho, alto, yuv);
}

}  // namespace nucleo::codificar
