#pragma once
// The vector loops written once over a register type V (128-bit SSE4.1 or 256-bit AVX2), for
// simd_sse41.cpp and simd_avx2.cpp only. Every operation works within 128-bit lanes, so a
// 256-bit register is two 128-bit ones side by side; only the loads and stores that gather or
// spread lanes differ. Everything here has internal linkage and no standard-library code:
// each including file keeps its own copy, built for its own level.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nucleo/codificar/simd.h"

namespace nucleo::codificar::simd {
namespace {

template <class V>
struct Bucles {
  using R = typename V::R;
  static constexpr std::uint32_t L = V::CARRILES;

  static std::uint8_t saturar(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }

  static void vertical(const std::uint8_t* const* filas, const std::int32_t* pk, std::uint32_t n,
                       std::size_t bytes, std::uint8_t* sal) {
    const R cero = V::cero();
    const R redondeo = V::uno32(1 << (PRECISION - 1));
    constexpr std::size_t PASO = 16 * L;
    std::size_t x = 0;
    for (; x + PASO <= bytes; x += PASO) {
      R a0 = redondeo, a1 = redondeo, a2 = redondeo, a3 = redondeo;
      for (std::uint32_t j = 0; j < n; j += 2) {
        const bool par = j + 1 < n;
        const R a = V::cargar(filas[j] + x);
        const R b = par ? V::cargar(filas[j + 1] + x) : cero;
        const R kk = V::uno32(pk[j / 2]);
        // Byte pairs (row j, row j+1) as 16-bit lanes, each pair weighted by one madd.
        const R lo = V::unpacklo8(a, b), hi = V::unpackhi8(a, b);
        a0 = V::add32(a0, V::madd(V::unpacklo8(lo, cero), kk));
        a1 = V::add32(a1, V::madd(V::unpackhi8(lo, cero), kk));
        a2 = V::add32(a2, V::madd(V::unpacklo8(hi, cero), kk));
        a3 = V::add32(a3, V::madd(V::unpackhi8(hi, cero), kk));
      }
      const R p01 = V::packs32(V::template srai32<PRECISION>(a0), V::template srai32<PRECISION>(a1));
      const R p23 = V::packs32(V::template srai32<PRECISION>(a2), V::template srai32<PRECISION>(a3));
      V::guardar(sal + x, V::packus16(p01, p23));
    }
    for (; x < bytes; ++x) {
      std::int32_t acc = 1 << (PRECISION - 1);
      for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t par = static_cast<std::uint32_t>(pk[j / 2]);
        acc += static_cast<std::int16_t>(j % 2 ? par >> 16 : par & 0xFFFF) * filas[j][x];
      }
      sal[x] = saturar(acc >> PRECISION);
    }
  }

  // One register of a horizontal block: pixel p0's window in lane 0, p1's in lane 1, through
  // `pares` tap pairs whose weights start at `t`.
  template <std::uint32_t P>
  static R ventana(const std::uint8_t* p0, const std::uint8_t* p1, const std::int32_t* t,
                   std::uint32_t pares, R bajo, R alto, R a) {
    const std::uint32_t n = P ? P : pares;
    std::uint32_t m = 0;
    for (; m + 2 <= n; m += 2) {
      const R px = V::cargar_carriles(p0 + m * 8, p1 + m * 8);
      a = V::add32(a, V::madd(V::barajar(px, bajo), V::cargar(t + m * 4 * L)));
      a = V::add32(a, V::madd(V::barajar(px, alto), V::cargar(t + (m + 1) * 4 * L)));
    }
    if (m < n) {
      const R px = V::cargar_carriles8(p0 + m * 8, p1 + m * 8);
      a = V::add32(a, V::madd(V::barajar(px, bajo), V::cargar(t + m * 4 * L)));
    }
    return V::template srai32<PRECISION>(a);
  }

  // P tap pairs per pixel, or any number (`pares`) when P is 0.
  template <std::uint32_t P>
  static void horizontal_de(const std::uint8_t* fila, std::uint8_t* sal, std::uint32_t hasta,
                            const std::uint32_t* inicio, const std::int32_t* tabla,
                            std::uint32_t pares) {
    // Two taps of one pixel from 8 bytes (two source pixels) as 16-bit lanes
    // [p0c0 p1c0 p0c1 p1c1 ...], for the low and the high half of a 16-byte load.
    static constexpr std::int8_t BAJO[16] = {0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1};
    static constexpr std::int8_t ALTO[16] = {8,  -1, 12, -1, 9,  -1, 13, -1,
                                             10, -1, 14, -1, 11, -1, 15, -1};
    const R bajo = V::mascara(BAJO), alto = V::mascara(ALTO);
    const R redondeo = V::uno32(1 << (PRECISION - 1));
    constexpr std::uint32_t BLOQUE = 4 * L;
    const std::uint32_t n = P ? P : pares;
    const std::size_t por_registro = std::size_t{n} * 4 * L;
    for (std::uint32_t x = 0; x < hasta; x += BLOQUE) {
      const std::int32_t* t = tabla + std::size_t{x} * n * 4;
      auto registro = [&](std::uint32_t i) {
        return ventana<P>(fila + std::size_t{inicio[x + i]} * 4,
                          fila + std::size_t{inicio[x + i + 4 * (L - 1)]} * 4,
                          t + i * por_registro, n, bajo, alto, redondeo);
      };
      const R r0 = registro(0), r1 = registro(1), r2 = registro(2), r3 = registro(3);
      V::guardar(sal + std::size_t{x} * 4, V::packus16(V::packs32(r0, r1), V::packs32(r2, r3)));
    }
  }

  static void horizontal(const std::uint8_t* fila, std::uint8_t* sal, std::uint32_t hasta,
                         const std::uint32_t* inicio, const std::int32_t* tabla,
                         std::uint32_t pares) {
    switch (pares) {
      case 1: return horizontal_de<1>(fila, sal, hasta, inicio, tabla, pares);
      case 2: return horizontal_de<2>(fila, sal, hasta, inicio, tabla, pares);
      case 3: return horizontal_de<3>(fila, sal, hasta, inicio, tabla, pares);
      case 4: return horizontal_de<4>(fila, sal, hasta, inicio, tabla, pares);
      default: return horizontal_de<0>(fila, sal, hasta, inicio, tabla, pares);
    }
  }

  // Sums the two products of each pixel's 32-bit lane pair: [a0+a1, a2+a3, b0+b1, b2+b3].
  static R sumar_pares(R a, R b) {
    return V::add32(V::template pares<0x88>(a, b), V::template pares<0xDD>(a, b));
  }

  // Coefficients by byte position of a pixel: [c0 c1 c2 0] twice, for madd.
  static R coeficientes(int r, int g, int b, bool bgra) {
    const int c0 = bgra ? b : r, c2 = bgra ? r : b;
    const std::int16_t c[8] = {static_cast<std::int16_t>(c0), static_cast<std::int16_t>(g),
                               static_cast<std::int16_t>(c2), 0,
                               static_cast<std::int16_t>(c0), static_cast<std::int16_t>(g),
                               static_cast<std::int16_t>(c2), 0};
    return V::palabras(c);
  }

  // Channel means of the 2 x 2 block whose left pixels are in the low half of each lane of
  // `f0` (top row) and `f1` (bottom row), as 16-bit lanes; the means are in lanes 0..3 and
  // again in 4..7.
  static R media_bloque(R f0, R f1) {
    const R s = V::add16(f0, f1);
    const R t = V::add16(s, V::template mover32<0x4E>(s));
    return V::template srli16<2>(V::add16(t, V::uno16(2)));
  }

  static void conversion(const std::uint8_t* f0, const std::uint8_t* f1, std::uint32_t w,
                         std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                         bool bgra) {
    const R cero = V::cero();
    const R cy = coeficientes(66, 129, 25, bgra);
    const R cu = coeficientes(-38, -74, 112, bgra);
    const R cv = coeficientes(112, -94, -18, bgra);
    const R dieciseis = V::uno32(16), ciento28 = V::uno32(128);
    constexpr std::uint32_t BLOQUE = 8 * L;
    // Each lane takes eight pixels of each row: 8 Y of each row, 4 U and 4 V.
    for (std::uint32_t x = 0; x < w; x += BLOQUE) {
      R a0, a1, b0, b1;
      V::cargar_ocho(f0 + std::size_t{x} * 4, a0, a1);
      V::cargar_ocho(f1 + std::size_t{x} * 4, b0, b1);
      // 16-bit lanes, two pixels per register.
      const R a00 = V::unpacklo8(a0, cero), a01 = V::unpackhi8(a0, cero);
      const R a10 = V::unpacklo8(a1, cero), a11 = V::unpackhi8(a1, cero);
      const R b00 = V::unpacklo8(b0, cero), b01 = V::unpackhi8(b0, cero);
      const R b10 = V::unpacklo8(b1, cero), b11 = V::unpackhi8(b1, cero);
      auto luma = [&](R p, R q) {
        const R s = sumar_pares(V::madd(p, cy), V::madd(q, cy));
        return V::add32(V::template srai32<8>(s), dieciseis);
      };
      const R ya = V::packs32(luma(a00, a01), luma(a10, a11));
      const R yb = V::packs32(luma(b00, b01), luma(b10, b11));
      V::guardar_ocho(y0 + x, V::packus16(ya, ya));
      V::guardar_ocho(y1 + x, V::packus16(yb, yb));
      const R m0 = media_bloque(a00, b00), m1 = media_bloque(a01, b01);
      const R m2 = media_bloque(a10, b10), m3 = media_bloque(a11, b11);
      // Two blocks per register: block i in lanes 0..3, block i+1 in 4..7.
      const R m01 = V::unpacklo64(m0, m1), m23 = V::unpacklo64(m2, m3);
      auto croma = [&](R c) {
        const R s = sumar_pares(V::madd(m01, c), V::madd(m23, c));
        return V::add32(V::template srai32<8>(s), ciento28);
      };
      const R uu = V::packs32(croma(cu), cero), vv = V::packs32(croma(cv), cero);
      V::guardar_cuatro(u + x / 2, V::packus16(uu, uu));
      V::guardar_cuatro(v + x / 2, V::packus16(vv, vv));
    }
  }

  static Nucleos nucleos() { return {&vertical, &horizontal, &conversion, L}; }
};

}  // namespace
}  // namespace nucleo::codificar::simd
