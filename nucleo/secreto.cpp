#include "nucleo/secreto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace nucleo::secreto {

void preparar() {
  static const bool listo = sodium_init() >= 0;
  if (!listo) {
    std::abort();  // no usable random source: nothing here can run safely
  }
}

void borrar(void* datos, std::size_t largo) { sodium_memzero(datos, largo); }

Llave::Llave(std::span<const std::uint8_t, LARGO> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), LARGO);
}

Llave::Llave(const Llave& o) { std::memcpy(bytes_.data(), o.bytes_.data(), LARGO); }

Llave& Llave::operator=(const Llave& o) {
  if (this != &o) {
    std::memcpy(bytes_.data(), o.bytes_.data(), LARGO);
  }
  return *this;
}

Llave::~Llave() { borrar(bytes_.data(), LARGO); }

bool Llave::operator==(const Llave& o) const {
  return sodium_memcmp(bytes_.data(), o.bytes_.data(), LARGO) == 0;
}

}  // namespace nucleo::secreto
