#pragma once
// Text that comes from another process: bytes read as UTF-8 without trusting them.

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace plataforma {

// The bytes as UTF-8 text; each invalid sequence (the longest prefix of a sequence that cannot
// be completed, or one stray byte) becomes U+FFFD.
std::string utf8_con_reemplazo(std::string_view bytes);

// An unsigned decimal number that may begin with one "+"; nothing for anything else, an empty
// text or a value out of range.
template <typename T>
std::optional<T> leer_natural(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  T valor = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const T cifra = static_cast<T>(c - '0');
    if (valor > (std::numeric_limits<T>::max() - cifra) / 10) return std::nullopt;
    valor = static_cast<T>(valor * 10 + cifra);
  }
  return valor;
}

}  // namespace plataforma
