#pragma once
// Turns captured images into the payloads of Video (H.264) and Cuadro (JPEG). Both encoders
// skip an image byte-for-byte equal to the previous one and scale images wider than the
// maximum width. An encoder is created, used and dropped on the session thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nucleo/captura.h"
#include "nucleo/error.h"

namespace nucleo::codificar {

// What an encoder is built from (filled from the host configuration: ancho_maximo,
// kbps_h264, calidad_jpeg).
struct ParametrosCodificador {
  std::uint32_t ancho_maximo = 1600;
  std::uint32_t kbps = 3000;
  std::uint8_t calidad = 60;
};

// One complete JFIF file; sent as Cuadro.
struct CuadroJpeg {
  std::vector<std::uint8_t> datos;
};

// One H.264 access unit in Annex B form; `clave` when it is an IDR or I frame. Sent as Video.
struct CuadroVideo {
  bool clave = false;
  std::vector<std::uint8_t> datos;
};

using CuadroCodificado = std::variant<CuadroJpeg, CuadroVideo>;

// The frame encoder a session owns for its whole life.
class Codificador {
 public:
  virtual ~Codificador() = default;
  // No output when the image did not change (or the encoder skipped it); errors are
  // always Codificacion.
  virtual Resultado<std::optional<CuadroCodificado>> codificar(captura::Imagen imagen) = 0;
  // The next encoded H.264 frame is an intra frame; nothing for JPEG.
  virtual void forzar_cuadro_clave() = 0;
};

// Codec 2 (protocolo::codec::H264) gives H.264, any other value JPEG. JPEG never fails.
Resultado<std::unique_ptr<Codificador>> crear_codificador(std::uint8_t codec,
                                                          const ParametrosCodificador& p);

// Picks H.264 when the viewer's `codecs` has bit 2 and it starts, otherwise JPEG (also when
// `codecs` lacks bit 1). Gives the codec byte and the encoder; never fails.
std::pair<std::uint8_t, std::unique_ptr<Codificador>> elegir_codificador(
    std::uint8_t codecs, const ParametrosCodificador& p);

}  // namespace nucleo::codificar
