#pragma once
// Hex strings for the fixed vectors of the channel tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prueba_canal {

inline std::vector<std::uint8_t> de_hex(std::string_view h) {
  std::vector<std::uint8_t> b;
  auto valor = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(valor(h[i]) << 4 | valor(h[i + 1])));
  }
  return b;
}

template <typename B>
std::string a_hex(const B& b) {
  static constexpr char digitos[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += digitos[x >> 4];
    s += digitos[x & 15];
  }
  return s;
}

}  // namespace prueba_canal
