#pragma once
// The scaler and the I420 conversion as they were before they were made fast: the yardstick.

#include <cstdint>
#include <span>
#include <vector>

namespace referencia {

std::vector<std::uint8_t> remuestrear(std::span<const std::uint8_t> origen, std::uint32_t ancho,
                                      std::uint32_t alto, std::uint32_t ancho_nuevo,
                                      std::uint32_t alto_nuevo);

void convertir_i420(const std::uint8_t* pixeles, std::uint32_t ancho, std::uint32_t alto,
                    bool bgra, std::uint8_t* yuv);

}  // namespace referencia
