#pragma once
// The inner loops of the scaler and the I420 conversion, one set per instruction level. The
// vector sets live in files built for their level alone (simd_sse41.cpp, simd_avx2.cpp) and are
// only called when the processor has it; those files use no standard-library code, so nothing
// built for a higher level can stand in for shared code.

#include <cstddef>
#include <cstdint>

namespace nucleo::codificar::simd {

// Weights are 14-bit fixed point, rounded by adding half before the shift.
inline constexpr int PRECISION = 14;

// Output bytes from `n` source rows, `bytes` long; `pares` holds their weights two by two as
// (k[2m+1] << 16) | k[2m], the last one alone when n is odd.
using Vertical = void (*)(const std::uint8_t* const* filas, const std::int32_t* pares,
                          std::uint32_t n, std::size_t bytes, std::uint8_t* sal);

// Output pixels [0, hasta) of one row, `hasta` a multiple of the level's block, every window of
// 2 × `pares` source pixels inside the row. `tabla` holds the weights in the level's layout
// (see tabla_horizontal).
using Horizontal = void (*)(const std::uint8_t* fila, std::uint8_t* sal, std::uint32_t hasta,
                            const std::uint32_t* inicio, const std::int32_t* tabla,
                            std::uint32_t pares);

// Two rows of w pixels (w a multiple of the level's block) into two Y rows and one U and one V
// row.
using Conversion = void (*)(const std::uint8_t* f0, const std::uint8_t* f1, std::uint32_t w,
                            std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                            bool bgra);

struct Nucleos {
  Vertical vertical;
  Horizontal horizontal;
  Conversion conversion;
  // 128-bit lanes per register (1 or 2): a horizontal block is 4 × carriles pixels, a
  // conversion block 8 × carriles.
  std::uint32_t carriles;
};

// Table layout of a horizontal block b of 4 × L pixels (L = carriles): register i (0..3) holds
// pixel 4L·b + i + 4l in lane l; for each register and tap pair m come 4 × L int32, lane l's
// four all equal to (k[2m+1] << 16) | k[2m] of its pixel. Index
// ((b·4 + i)·pares + m)·4L + 4l + c.

Nucleos nucleos_sse41();
Nucleos nucleos_avx2();

}  // namespace nucleo::codificar::simd
