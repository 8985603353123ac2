#pragma once
// Device IDs, the device identity and their text forms. Every place that stores, sends or
// compares an identity goes through these functions. Failures give nothing; callers word
// their own message.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace encuentro {

// Nine decimal digits, 100000000..999999999, on the wire in plain decimal.
using IdEquipo = std::uint64_t;

inline constexpr IdEquipo ID_MINIMO = 100000000;
inline constexpr IdEquipo ID_MAXIMO = 999999999;

using Clave = std::array<std::uint8_t, 32>;

// This device's ID and its 32-byte device key. Text form: "<id> <64 lower-case hex digits>".
struct Identidad {
  Clave clave{};
  IdEquipo id = 0;

  bool operator==(const Identidad&) const = default;
};

// Whether the code point has the Unicode White_Space property.
bool es_espacio(char32_t c);
// The text without white space (Unicode White_Space, UTF-8) at either end.
std::string_view recortar_espacios(std::string_view texto);

// An ID typed by a person: white space anywhere is dropped, then exactly nine ASCII digits,
// the first not 0.
std::optional<IdEquipo> leer_id(std::string_view texto);
// Groups of three digits from the left, joined by one space: "123 456 789".
std::string mostrar_id(IdEquipo id);

// Even number of hex digits (either case), nothing else; empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> desde_hex(std::string_view texto);
// Two lower-case hex digits per byte.
std::string a_hex(std::span<const std::uint8_t> bytes);
// Exactly 64 hex digits.
std::optional<Clave> leer_clave_hex(std::string_view texto);

std::string escribir_identidad(const Identidad& identidad);
// Trims white space at both ends, splits at the first space: ID, then key.
std::optional<Identidad> leer_identidad(std::string_view texto);

}  // namespace encuentro
