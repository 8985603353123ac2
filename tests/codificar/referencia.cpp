// The scaler and the I420 conversion as they were before they were made fast, kept as the
// yardstick the fast ones must equal byte for byte. Valid sizes only: nothing is checked.
#include "tests/codificar/referencia.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace referencia {

namespace {

// Weights are 14-bit fixed point, so two of them fit one SSE2 multiply-add of 16-bit lanes.
constexpr int PRECISION = 14;

// Fixed-point weights of a one-dimensional bilinear convolution: for output i, `cuenta[i]`
// weights starting at source index `inicio[i]`, stored `ventana` apart.
struct Pesos {
  std::vector<std::int16_t> k;
  std::vector<std::uint32_t> inicio, cuenta;
  std::uint32_t ventana = 0;
  // The same weights two by two as 32-bit lanes for _mm_madd_epi16 ((ventana + 1) / 2 each).
  std::vector<std::int32_t> pares;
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
    std::int16_t* k = &p.k[std::size_t{i} * p.ventana];
    for (std::int64_t x = 0; x < n; ++x) {
      const double v = suma != 0 ? w[x] / suma : 0;
      k[x] = static_cast<std::int16_t>(std::lround(v * (1 << PRECISION)));
    }
    p.inicio[i] = static_cast<std::uint32_t>(minimo);
    p.cuenta[i] = static_cast<std::uint32_t>(n);
  }
  const std::uint32_t np = (p.ventana + 1) / 2;
  p.pares.assign(std::size_t{np} * salida, 0);
  for (std::uint32_t i = 0; i < salida; ++i)
    for (std::uint32_t j = 0; j < p.cuenta[i]; j += 2) {
      const std::int16_t* k = &p.k[std::size_t{i} * p.ventana];
      const std::uint16_t a = static_cast<std::uint16_t>(k[j]);
      const std::uint16_t b = j + 1 < p.cuenta[i] ? static_cast<std::uint16_t>(k[j + 1]) : 0;
      p.pares[std::size_t{i} * np + j / 2] = static_cast<std::int32_t>((std::uint32_t{b} << 16) | a);
    }
  return p;
}

inline __m128i cargar4(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Two weights side by side in every 32-bit lane, for _mm_madd_epi16.
inline __m128i par_de_pesos(std::int16_t a, std::int16_t b) {
  return _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
                                                  static_cast<std::uint16_t>(a)));
}

inline __m128i a_bytes(__m128i a, __m128i b) {
  a = _mm_srai_epi32(a, PRECISION);
  b = _mm_srai_epi32(b, PRECISION);
  const __m128i w = _mm_packs_epi32(a, b);
  return _mm_packus_epi16(w, w);
}

// One row through the horizontal weights.
void fila_horizontal(const std::uint8_t* fila, std::uint8_t* sal, std::uint32_t ancho_nuevo,
                     const Pesos& p) {
  const __m128i cero = _mm_setzero_si128();
  const __m128i redondeo = _mm_set1_epi32(1 << (PRECISION - 1));
  const std::uint32_t np = (p.ventana + 1) / 2;
  auto pixel = [&](std::uint32_t x) {
    const std::int32_t* kp = &p.pares[std::size_t{x} * np];
    const std::uint8_t* s = fila + std::size_t{p.inicio[x]} * 4;
    const std::uint32_t n = p.cuenta[x];
    __m128i acc = redondeo;
    std::uint32_t j = 0;
    for (; j + 1 < n; j += 2) {
      // [a0 b0 a1 b1 a2 b2 a3 b3] as 16-bit lanes: two pixels, channel by channel.
      const __m128i dos = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + j * 4));
      const __m128i ab = _mm_unpacklo_epi8(_mm_unpacklo_epi8(dos, _mm_srli_si128(dos, 4)), cero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(ab, _mm_set1_epi32(kp[j / 2])));
    }
    if (j < n) {
      const __m128i a = _mm_unpacklo_epi8(_mm_unpacklo_epi8(cargar4(s + j * 4), cero), cero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(a, _mm_set1_epi32(kp[j / 2])));
    }
    return _mm_srai_epi32(acc, PRECISION);
  };
  std::uint32_t x = 0;
  // Four output pixels packed and stored together.
  for (; x + 4 <= ancho_nuevo; x += 4) {
    const __m128i a = _mm_packs_epi32(pixel(x), pixel(x + 1));
    const __m128i b = _mm_packs_epi32(pixel(x + 2), pixel(x + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sal + x * 4), _mm_packus_epi16(a, b));
  }
  for (; x < ancho_nuevo; ++x) {
    const __m128i a = _mm_packs_epi32(pixel(x), cero);
    const std::int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
    std::memcpy(sal + x * 4, &v, 4);
  }
}

// One output row from `n` source rows (`paso` bytes each) and their weights.
void fila_vertical(const std::uint8_t* const* filas, const std::int16_t* k, std::uint32_t n,
                   std::size_t paso, std::uint8_t* sal) {
  const __m128i cero = _mm_setzero_si128();
  const __m128i redondeo = _mm_set1_epi32(1 << (PRECISION - 1));
  std::size_t x = 0;
  for (; x + 8 <= paso; x += 8) {
    __m128i lo = redondeo, hi = redondeo;
    std::uint32_t j = 0;
    for (; j + 1 < n; j += 2) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(filas[j] + x));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(filas[j + 1] + x));
      const __m128i ab = _mm_unpacklo_epi8(a, b);
      const __m128i kk = par_de_pesos(k[j], k[j + 1]);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi8(ab, cero), kk));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi8(ab, cero), kk));
    }
    if (j < n) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(filas[j] + x));
      const __m128i a0 = _mm_unpacklo_epi8(a, cero);
      const __m128i kk = par_de_pesos(k[j], 0);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a0, cero), kk));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a0, cero), kk));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(sal + x), a_bytes(lo, hi));
  }
  for (; x < paso; x += 4) {  // one pixel left over
    __m128i acc = redondeo;
    for (std::uint32_t j = 0; j < n; ++j) {
      const __m128i a = _mm_unpacklo_epi8(_mm_unpacklo_epi8(cargar4(filas[j] + x), cero), cero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(a, par_de_pesos(k[j], 0)));
    }
    const std::int32_t v = _mm_cvtsi128_si32(a_bytes(acc, acc));
    std::memcpy(sal + x, &v, 4);
  }
}

// Both passes row by row, the vertical one first: each output row is combined from its source
// rows at full width and then narrowed, so the intermediate row never leaves the cache and the
// costlier horizontal pass runs on the output's rows only.
void escalar_filas(const std::uint8_t* o, std::uint32_t ancho, std::uint8_t* d,
                   std::uint32_t ancho_nuevo, std::uint32_t alto_nuevo, const Pesos* ph,
                   const Pesos& pv) {
  const std::size_t paso_o = std::size_t{ancho} * 4, paso_d = std::size_t{ancho_nuevo} * 4;
  std::vector<std::uint8_t> intermedia(ph ? paso_o : 0);
  std::vector<const std::uint8_t*> filas(pv.ventana);
  for (std::uint32_t y = 0; y < alto_nuevo; ++y) {
    const std::uint32_t n = pv.cuenta[y];
    for (std::uint32_t j = 0; j < n; ++j) filas[j] = o + (std::size_t{pv.inicio[y]} + j) * paso_o;
    std::uint8_t* sal = d + std::size_t{y} * paso_d;
    if (!ph) {
      fila_vertical(filas.data(), &pv.k[std::size_t{y} * pv.ventana], n, paso_o, sal);
      continue;
    }
    fila_vertical(filas.data(), &pv.k[std::size_t{y} * pv.ventana], n, paso_o, intermedia.data());
    fila_horizontal(intermedia.data(), sal, ancho_nuevo, *ph);
  }
}

bool todo_opaco(std::span<const std::uint8_t> px) {
  __m128i y = _mm_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 16 <= px.size(); i += 16)
    y = _mm_and_si128(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(px.data() + i)));
  const __m128i alfa = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  bool opaco = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(y, alfa), alfa)) == 0xFFFF;
  for (i += 3; i < px.size(); i += 4) opaco = opaco && px[i] == 0xFF;
  return opaco;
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

std::vector<std::uint8_t> remuestrear(std::span<const std::uint8_t> origen,
                                                 std::uint32_t ancho, std::uint32_t alto,
                                                 std::uint32_t ancho_nuevo,
                                                 std::uint32_t alto_nuevo) {
  origen = origen.first(std::size_t{ancho} * alto * 4);

  // Screen content is opaque, and then premultiplying changes nothing.
  const bool opaco = todo_opaco(origen);
  std::vector<std::uint8_t> pre;
  if (!opaco) {
    pre.assign(origen.begin(), origen.end());
    premultiplicar(pre.data(), pre.size());
    origen = pre;
  }

  std::vector<std::uint8_t> dst(std::size_t{ancho_nuevo} * alto_nuevo * 4);
  if (alto_nuevo == alto) {
    const Pesos ph = preparar_pesos(ancho, ancho_nuevo);
    for (std::uint32_t y = 0; y < alto; ++y)
      fila_horizontal(origen.data() + std::size_t{y} * ancho * 4,
                      dst.data() + std::size_t{y} * ancho_nuevo * 4, ancho_nuevo, ph);
  } else {
    const Pesos pv = preparar_pesos(alto, alto_nuevo);
    if (ancho_nuevo == ancho) {
      escalar_filas(origen.data(), ancho, dst.data(), ancho_nuevo, alto_nuevo, nullptr, pv);
    } else {
      const Pesos ph = preparar_pesos(ancho, ancho_nuevo);
      escalar_filas(origen.data(), ancho, dst.data(), ancho_nuevo, alto_nuevo, &ph, pv);
    }
  }
  if (!opaco) dividir_alfa(dst.data(), dst.size());
  return dst;
}

namespace {

// Sums the two products of each pixel's 32-bit lane pair: [a0+a1, a2+a3, b0+b1, b2+b3].
inline __m128i sumar_pares(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i par = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i impar = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(par, impar);
}

// Coefficients by byte position of a pixel: [c0 c1 c2 0] twice, for _mm_madd_epi16.
inline __m128i coeficientes(int r, int g, int b, bool bgra) {
  const int c0 = bgra ? b : r, c2 = bgra ? r : b;
  return _mm_setr_epi16(static_cast<short>(c0), static_cast<short>(g), static_cast<short>(c2), 0,
                        static_cast<short>(c0), static_cast<short>(g), static_cast<short>(c2), 0);
}

// Channel sums of the 2 x 2 block whose left pixels are in the low half of `f0` (top row)
// and `f1` (bottom row) as 16-bit lanes; the result holds them, rounded and divided by 4, in
// lanes 0..3 and again in 4..7.
inline __m128i media_bloque(__m128i f0, __m128i f1) {
  const __m128i s = _mm_add_epi16(f0, f1);
  const __m128i t = _mm_add_epi16(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_set1_epi16(2)), 2);
}

void convertir_fila(const std::uint8_t* f0, const std::uint8_t* f1, std::uint32_t w,
                    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                    bool bgra) {
  const int R = bgra ? 2 : 0, G = 1, B = bgra ? 0 : 2;
  const __m128i cero = _mm_setzero_si128();
  const __m128i cy = coeficientes(66, 129, 25, bgra);
  const __m128i cu = coeficientes(-38, -74, 112, bgra);
  const __m128i cv = coeficientes(112, -94, -18, bgra);
  const __m128i dieciseis = _mm_set1_epi32(16), ciento28 = _mm_set1_epi32(128);
  std::uint32_t x = 0;
  // Eight pixels of each row per step: 8 Y of each row, 4 U and 4 V.
  for (; x + 8 <= w; x += 8) {
    const __m128i* p0 = reinterpret_cast<const __m128i*>(f0 + x * 4);
    const __m128i* p1 = reinterpret_cast<const __m128i*>(f1 + x * 4);
    const __m128i a0 = _mm_loadu_si128(p0), a1 = _mm_loadu_si128(p0 + 1);
    const __m128i b0 = _mm_loadu_si128(p1), b1 = _mm_loadu_si128(p1 + 1);
    // 16-bit lanes, two pixels per register.
    const __m128i a00 = _mm_unpacklo_epi8(a0, cero), a01 = _mm_unpackhi_epi8(a0, cero);
    const __m128i a10 = _mm_unpacklo_epi8(a1, cero), a11 = _mm_unpackhi_epi8(a1, cero);
    const __m128i b00 = _mm_unpacklo_epi8(b0, cero), b01 = _mm_unpackhi_epi8(b0, cero);
    const __m128i b10 = _mm_unpacklo_epi8(b1, cero), b11 = _mm_unpackhi_epi8(b1, cero);
    auto luma = [&](__m128i p, __m128i q) {
      const __m128i s = sumar_pares(_mm_madd_epi16(p, cy), _mm_madd_epi16(q, cy));
      return _mm_add_epi32(_mm_srai_epi32(s, 8), dieciseis);
    };
    const __m128i ya = _mm_packs_epi32(luma(a00, a01), luma(a10, a11));
    const __m128i yb = _mm_packs_epi32(luma(b00, b01), luma(b10, b11));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(ya, ya));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(yb, yb));
    // Block means, one block per register (lanes 0..3).
    const __m128i m0 = media_bloque(a00, b00), m1 = media_bloque(a01, b01);
    const __m128i m2 = media_bloque(a10, b10), m3 = media_bloque(a11, b11);
    // Two blocks per register: block i in lanes 0..3, block i+1 in 4..7.
    const __m128i m01 = _mm_unpacklo_epi64(m0, m1), m23 = _mm_unpacklo_epi64(m2, m3);
    auto croma = [&](__m128i c) {
      const __m128i s = sumar_pares(_mm_madd_epi16(m01, c), _mm_madd_epi16(m23, c));
      return _mm_add_epi32(_mm_srai_epi32(s, 8), ciento28);
    };
    const __m128i uu = _mm_packs_epi32(croma(cu), cero), vv = _mm_packs_epi32(croma(cv), cero);
    const std::int32_t su = _mm_cvtsi128_si32(_mm_packus_epi16(uu, uu));
    const std::int32_t sv = _mm_cvtsi128_si32(_mm_packus_epi16(vv, vv));
    std::memcpy(u + x / 2, &su, 4);
    std::memcpy(v + x / 2, &sv, 4);
  }
  for (; x < w; x += 2) {
    const std::uint8_t* a = f0 + x * 4;
    const std::uint8_t* b = f1 + x * 4;
    y0[x] = static_cast<std::uint8_t>(16 + ((66 * a[R] + 129 * a[G] + 25 * a[B]) >> 8));
    y0[x + 1] = static_cast<std::uint8_t>(16 + ((66 * a[4 + R] + 129 * a[4 + G] + 25 * a[4 + B]) >> 8));
    y1[x] = static_cast<std::uint8_t>(16 + ((66 * b[R] + 129 * b[G] + 25 * b[B]) >> 8));
    y1[x + 1] = static_cast<std::uint8_t>(16 + ((66 * b[4 + R] + 129 * b[4 + G] + 25 * b[4 + B]) >> 8));
    const int r = (a[R] + a[4 + R] + b[R] + b[4 + R] + 2) >> 2;
    const int g = (a[G] + a[4 + G] + b[G] + b[4 + G] + 2) >> 2;
    const int bl = (a[B] + a[4 + B] + b[B] + b[4 + B] + 2) >> 2;
    u[x / 2] = static_cast<std::uint8_t>(128 + ((-38 * r - 74 * g + 112 * bl) >> 8));
    v[x / 2] = static_cast<std::uint8_t>(128 + ((112 * r - 94 * g - 18 * bl) >> 8));
  }
}

}  // namespace

void convertir_i420(const std::uint8_t* pixeles, std::uint32_t ancho, std::uint32_t alto,
                    bool bgra, std::uint8_t* yuv) {
  std::uint8_t* py = yuv;
  std::uint8_t* pu = yuv + std::size_t{ancho} * alto;
  std::uint8_t* pv = pu + std::size_t{ancho / 2} * (alto / 2);
  for (std::uint32_t y = 0; y + 1 < alto; y += 2) {
    const std::uint8_t* f0 = pixeles + std::size_t{y} * ancho * 4;
    convertir_fila(f0, f0 + std::size_t{ancho} * 4, ancho, py + std::size_t{y} * ancho,
                   py + std::size_t{y + 1} * ancho, pu + std::size_t{y / 2} * (ancho / 2),
                   pv + std::size_t{y / 2} * (ancho / 2), bgra);
  }
}

}  // namespace referencia
