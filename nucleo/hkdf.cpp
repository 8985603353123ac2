#include "nucleo/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace nucleo::hkdf {
namespace {

// libsodium wants a real pointer even for zero bytes.
const std::uint8_t* puntero(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t nada = 0;
  return b.empty() ? &nada : b.data();
}

}  // namespace

secreto::Llave hmac_sha256(std::span<const std::uint8_t> llave,
                           std::span<const std::uint8_t> datos) {
  crypto_auth_hmacsha256_state estado;
  crypto_auth_hmacsha256_init(&estado, puntero(llave), llave.size());
  crypto_auth_hmacsha256_update(&estado, puntero(datos), datos.size());
  secreto::Llave mac;
  crypto_auth_hmacsha256_final(&estado, mac.data());
  secreto::borrar(&estado, sizeof estado);
  return mac;
}

secreto::Llave extraer(std::span<const std::uint8_t> sal, std::span<const std::uint8_t> material) {
  // HMAC pads its key with zeros, so an empty salt already acts as 32 zero bytes.
  return hmac_sha256(sal, material);
}

void expandir(const secreto::Llave& prk, std::span<const std::uint8_t> info,
              std::span<std::uint8_t> salida) {
  if (salida.size() > SALIDA_MAXIMA) {
    std::abort();  // a fixed-size caller asked for more than HKDF can give
  }
  std::uint8_t bloque[crypto_auth_hmacsha256_BYTES];
  std::size_t hecho = 0;
  for (std::uint8_t i = 1; hecho < salida.size(); ++i) {
    crypto_auth_hmacsha256_state estado;
    crypto_auth_hmacsha256_init(&estado, prk.data(), prk.size());
    if (i > 1) {
      crypto_auth_hmacsha256_update(&estado, bloque, sizeof bloque);
    }
    crypto_auth_hmacsha256_update(&estado, puntero(info), info.size());
    crypto_auth_hmacsha256_update(&estado, &i, 1);
    crypto_auth_hmacsha256_final(&estado, bloque);
    secreto::borrar(&estado, sizeof estado);
    const std::size_t n = std::min(sizeof bloque, salida.size() - hecho);
    std::copy_n(bloque, n, salida.data() + hecho);
    hecho += n;
  }
  secreto::borrar(bloque, sizeof bloque);
}

void derivar(std::span<const std::uint8_t> sal, std::span<const std::uint8_t> material,
             std::span<const std::uint8_t> info, std::span<std::uint8_t> salida) {
  const secreto::Llave prk = extraer(sal, material);
  expandir(prk, info, salida);
}

}  // namespace nucleo::hkdf
