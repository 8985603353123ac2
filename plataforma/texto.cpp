#include "plataforma/texto.h"

namespace plataforma {

std::string utf8_con_reemplazo(std::string_view b) {
  std::string r;
  r.reserve(b.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  while (i < b.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in (Unicode table 3-7).
    std::size_t largo = 0;
    unsigned char bajo = 0x80, alto = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      largo = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      largo = 3;
      if (c == 0xE0) bajo = 0xA0;
      if (c == 0xED) alto = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      largo = 4;
      if (c == 0xF0) bajo = 0x90;
      if (c == 0xF4) alto = 0x8F;
    }
    std::size_t bien = 1;
    if (largo > 0) {
      while (bien < largo && i + bien < b.size()) {
        const unsigned char d = byte(i + bien);
        const unsigned char minimo = bien == 1 ? bajo : 0x80;
        const unsigned char maximo = bien == 1 ? alto : 0xBF;
        if (d < minimo || d > maximo) break;
        ++bien;
      }
    }
    if (largo > 0 && bien == largo) {
      r.append(b.substr(i, largo));
    } else {
      r += "\xEF\xBF\xBD";
    }
    i += bien;
  }
  return r;
}

}  // namespace plataforma
