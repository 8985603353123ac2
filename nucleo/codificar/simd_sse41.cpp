// The pixel loops on 128-bit registers; built with -msse4.1, called only when the processor
// has SSE4.1.
#include <smmintrin.h>

#include "nucleo/codificar/simd_nucleos.h"

namespace nucleo::codificar::simd {
namespace {

struct Sse41 {
  using R = __m128i;
  static constexpr std::uint32_t CARRILES = 1;

  static R cero() { return _mm_setzero_si128(); }
  static R uno32(std::int32_t v) { return _mm_set1_epi32(v); }
  static R uno16(std::int16_t v) { return _mm_set1_epi16(v); }
  static R cargar(const void* p) { return _mm_loadu_si128(static_cast<const R*>(p)); }
  static void guardar(void* p, R v) { _mm_storeu_si128(static_cast<R*>(p), v); }
  static R cargar_carriles(const std::uint8_t* p0, const std::uint8_t*) { return cargar(p0); }
  static R cargar_carriles8(const std::uint8_t* p0, const std::uint8_t*) {
    return _mm_loadl_epi64(reinterpret_cast<const R*>(p0));
  }
  static R mascara(const std::int8_t* m) { return cargar(m); }
  static R palabras(const std::int16_t* c) { return cargar(c); }
  static R unpacklo8(R a, R b) { return _mm_unpacklo_epi8(a, b); }
  static R unpackhi8(R a, R b) { return _mm_unpackhi_epi8(a, b); }
  static R unpacklo64(R a, R b) { return _mm_unpacklo_epi64(a, b); }
  static R madd(R a, R b) { return _mm_madd_epi16(a, b); }
  static R add32(R a, R b) { return _mm_add_epi32(a, b); }
  static R add16(R a, R b) { return _mm_add_epi16(a, b); }
  template <int N> static R srai32(R a) { return _mm_srai_epi32(a, N); }
  template <int N> static R srli16(R a) { return _mm_srli_epi16(a, N); }
  template <int I> static R mover32(R a) { return _mm_shuffle_epi32(a, I); }
  template <int I> static R pares(R a, R b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), I));
  }
  static R packs32(R a, R b) { return _mm_packs_epi32(a, b); }
  static R packus16(R a, R b) { return _mm_packus_epi16(a, b); }
  static R barajar(R a, R m) { return _mm_shuffle_epi8(a, m); }
  // Eight pixels: the first four in `a`, the next four in `b`.
  static void cargar_ocho(const std::uint8_t* p, R& a, R& b) {
    a = cargar(p);
    b = cargar(p + 16);
  }
  static void guardar_ocho(std::uint8_t* p, R v) { _mm_storel_epi64(reinterpret_cast<R*>(p), v); }
  static void guardar_cuatro(std::uint8_t* p, R v) {
    const std::int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, 4);
  }
};

}  // namespace

Nucleos nucleos_sse41() { return Bucles<Sse41>::nucleos(); }

}  // namespace nucleo::codificar::simd
