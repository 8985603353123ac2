// The pixel loops on 256-bit registers; built with -mavx2, called only when the processor has
// AVX2.
#include <immintrin.h>

#include "nucleo/codificar/simd_nucleos.h"

namespace nucleo::codificar::simd {
namespace {

// The 256-bit operations given to Bucles as its template argument. The unpack, pack and shuffle
// instructions work inside each 128-bit lane, so the loads and stores below have to arrange the
// pixels by lane.
struct Avx2 {
  using R = __m256i;
  static constexpr std::uint32_t CARRILES = 2;

  static R cero() { return _mm256_setzero_si256(); }
  static R uno32(std::int32_t v) { return _mm256_set1_epi32(v); }
  static R uno16(std::int16_t v) { return _mm256_set1_epi16(v); }
  static R cargar(const void* p) { return _mm256_loadu_si256(static_cast<const R*>(p)); }
  static void guardar(void* p, R v) { _mm256_storeu_si256(static_cast<R*>(p), v); }
  // Reads 16 bytes, four pixels, from each address: `p0` fills the low lane and `p1` the high one.
  static R cargar_carriles(const std::uint8_t* p0, const std::uint8_t* p1) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
  }
  // Reads only 8 bytes from each address; the upper half of each lane is zero.
  static R cargar_carriles8(const std::uint8_t* p0, const std::uint8_t* p1) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1)), 1);
  }
  // Both lanes get the same 16 indexes, because `barajar` picks bytes within a lane.
  static R mascara(const std::int8_t* m) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
  }
  static R palabras(const std::int16_t* c) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  }
  static R unpacklo8(R a, R b) { return _mm256_unpacklo_epi8(a, b); }
  static R unpackhi8(R a, R b) { return _mm256_unpackhi_epi8(a, b); }
  static R unpacklo64(R a, R b) { return _mm256_unpacklo_epi64(a, b); }
  // Multiplies signed 16-bit neighbours and adds each two products into 32 bits, which suits
  // weights stored two by two.
  static R madd(R a, R b) { return _mm256_madd_epi16(a, b); }
  static R add32(R a, R b) { return _mm256_add_epi32(a, b); }
  static R add16(R a, R b) { return _mm256_add_epi16(a, b); }
  template <int N> static R srai32(R a) { return _mm256_srai_epi32(a, N); }
  template <int N> static R srli16(R a) { return _mm256_srli_epi16(a, N); }
  template <int I> static R mover32(R a) { return _mm256_shuffle_epi32(a, I); }
  // Each lane gets two 32-bit values from `a`, then two from `b`, chosen by `I`; the float casts
  // change no bits.
  template <int I> static R pares(R a, R b) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), I));
  }
  static R packs32(R a, R b) { return _mm256_packs_epi32(a, b); }
  static R packus16(R a, R b) { return _mm256_packus_epi16(a, b); }
  static R barajar(R a, R m) { return _mm256_shuffle_epi8(a, m); }
  // Sixteen pixels, lane by lane as eight: `a` holds pixels 0-3 and 8-11, `b` 4-7 and 12-15.
  static void cargar_ocho(const std::uint8_t* p, R& a, R& b) {
    const R x = cargar(p), y = cargar(p + 32);
    // 0x20 joins the low lanes of `x` and `y`, 0x31 the high ones. All 64 bytes from `p` must be
    // readable.
    a = _mm256_permute2x128_si256(x, y, 0x20);
    b = _mm256_permute2x128_si256(x, y, 0x31);
  }
  // The low 8 bytes of each lane, one after the other.
  static void guardar_ocho(std::uint8_t* p, R v) {
    // 0xD8 orders the 64-bit quarters 0, 2, 1, 3, which brings the low halves of both lanes
    // together in the 16 bytes stored.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0xD8)));
  }
  // The low 4 bytes of each lane, one after the other.
  static void guardar_cuatro(std::uint8_t* p, R v) {
    // Elements 0 and 4 are the first of each lane; only these 8 bytes are stored, so the order of
    // the rest does not matter.
    const R juntos = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(juntos));
  }
};

}  // namespace

Nucleos nucleos_avx2() { return Bucles<Avx2>::nucleos(); }

}  // namespace nucleo::codificar::simd
