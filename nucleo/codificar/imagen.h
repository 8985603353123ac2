#pragma once
// Pixel work of the encoders: the output size, the scaler and the conversion to I420.

#include <cstdint>
#include <memory>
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

// The vector instructions of the pixel work. Every level gives the same bytes.
enum class Simd : std::uint8_t { Ninguna, Sse41, Avx2 };

// The best level this processor has.
Simd simd_disponible();

// A scaled image: a view of the input when the size did not change, otherwise of `propio` or
// of the scaler's own buffer. Same pixel order as the input.
struct Escalado {
  std::span<const std::uint8_t> pixeles;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  std::vector<std::uint8_t> propio;
};

// The scaler of one encoder: bilinear convolution with premultiplied alpha (an opaque image
// needs no premultiplying) and the I420 conversion, with the weights, buffers and helper
// threads kept from one frame to the next. Used by one thread at a time.
class Escalador {
 public:
  struct Opciones {
    Simd simd = simd_disponible();
    // Helper threads that share the rows of a large image.
    unsigned ayudantes = 3;
  };
  Escalador();
  explicit Escalador(Opciones o);
  ~Escalador();
  Escalador(Escalador&&) noexcept;
  Escalador& operator=(Escalador&&) noexcept;

  // Brings the image to tamano_destino: unchanged, cropped when within one pixel of the source
  // in each dimension, otherwise resampled. The result views the input or this scaler's buffer,
  // valid until its next call.
  Resultado<Escalado> escalar(std::uint32_t ancho_maximo, bool par, const captura::Imagen& imagen);

  // The image scaled as escalar with `par` does, converted to I420 into `yuv` (w × h × 3/2
  // bytes for the size it gives). Rows are scaled and converted together, without a packed
  // copy of a crop.
  Resultado<std::pair<std::uint32_t, std::uint32_t>> escalar_i420(std::uint32_t ancho_maximo,
                                                                   const captura::Imagen& imagen,
                                                                   std::vector<std::uint8_t>& yuv);

  // Resamples packed 4-byte pixels (the fourth is alpha) into this scaler's buffer. `opaca`
  // says every alpha is 0xFF, so nobody looks.
  Resultado<std::span<const std::uint8_t>> remuestrear(std::span<const std::uint8_t> origen,
                                                       std::uint32_t ancho, std::uint32_t alto,
                                                       std::uint32_t ancho_nuevo,
                                                       std::uint32_t alto_nuevo, bool opaca);

  // convertir_i420 below, for rows `paso` bytes apart.
  void convertir_i420(const std::uint8_t* pixeles, std::size_t paso, std::uint32_t ancho,
                      std::uint32_t alto, bool bgra, std::uint8_t* yuv);

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

// escalar of a scaler made for one call; a new buffer goes into `propio`.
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
