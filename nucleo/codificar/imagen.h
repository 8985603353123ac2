#pragma once
// Pixel work of the encoders: the output size, the scaler and the conversion to I420.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nucleo/captura.h"
#include "nucleo/error.h"

namespace nucleo::codificar {

// The size an image of ancho × alto is sent at: no wider than ancho_maximo (the height keeps
// the proportion, at least 1); with `par`, both rounded down to even and at least 2.
std::pair<std::uint32_t, std::uint32_t> tamano_destino(std::uint32_t ancho, std::uint32_t alto,
                                                       std::uint32_t ancho_maximo, bool par);

// A scaled image: a view of the input when the size did not change, otherwise of `propio`.
// Same pixel order as the input.
struct Escalado {
  std::span<const std::uint8_t> pixeles;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  std::vector<std::uint8_t> propio;
};

// Brings the image to tamano_destino: unchanged, cropped when within one pixel of the source
// in each dimension, otherwise resampled by bilinear convolution with premultiplied alpha.
Resultado<Escalado> escalar_cuadro(std::uint32_t ancho_maximo, bool par,
                                   const captura::Imagen& imagen);

// Resamples packed 4-byte pixels (the fourth is alpha) from one size to another.
Resultado<std::vector<std::uint8_t>> remuestrear(std::span<const std::uint8_t> origen,
                                                 std::uint32_t ancho, std::uint32_t alto,
                                                 std::uint32_t ancho_nuevo,
                                                 std::uint32_t alto_nuevo);

// BT.601 limited-range I420 of an even-sized image: Y (w × h), then U and V (w/2 × h/2).
// R, G, B are at offsets 2, 1, 0 with `bgra`, otherwise 0, 1, 2; alpha is ignored.
void convertir_i420(const std::uint8_t* pixeles, std::uint32_t ancho, std::uint32_t alto,
                    bool bgra, std::uint8_t* yuv);

}  // namespace nucleo::codificar
