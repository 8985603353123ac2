#pragma once
// HKDF with SHA-256 (RFC 5869) built on HMAC-SHA256.

#include <cstddef>
#include <cstdint>
#include <span>

#include "nucleo/secreto.h"

namespace nucleo::hkdf {

// Longest output one expansion can give: 255 blocks of 32 bytes.
inline constexpr std::size_t SALIDA_MAXIMA = 255 * 32;

// HMAC-SHA256 of `datos` under `llave` (any length).
secreto::Llave hmac_sha256(std::span<const std::uint8_t> llave,
                           std::span<const std::uint8_t> datos);

// HKDF-Extract: the pseudo-random key from a salt (empty: 32 zero bytes) and the input
// keying material.
secreto::Llave extraer(std::span<const std::uint8_t> sal, std::span<const std::uint8_t> material);

// HKDF-Expand: fills `salida` (at most SALIDA_MAXIMA bytes) from the pseudo-random key and
// the info label.
void expandir(const secreto::Llave& prk, std::span<const std::uint8_t> info,
              std::span<std::uint8_t> salida);

// Extract then expand, wiping the pseudo-random key.
void derivar(std::span<const std::uint8_t> sal, std::span<const std::uint8_t> material,
             std::span<const std::uint8_t> info, std::span<std::uint8_t> salida);

}  // namespace nucleo::hkdf
