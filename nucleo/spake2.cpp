#include "nucleo/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "nucleo/hkdf.h"

namespace nucleo::spake2 {
namespace {

using Elemento = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
using Escalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;

// python-spake2 derives its blinding elements from the seeds "M" and "N": HKDF-SHA256 of the
// seed (info "SPAKE2 arbitrary element"), the first y coordinate on the curve from there,
// times the cofactor 8. These are those two points; the fixed test vectors check them.
constexpr Elemento M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Elemento N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Wipes a buffer when the scope ends, however it ends.
template <typename T>
struct Borrar {
  T& valor;
  ~Borrar() { secreto::borrar(valor.data(), valor.size()); }
};

std::span<const std::uint8_t> bytes_de(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// HKDF-SHA256 (empty salt, info "SPAKE2 pw") to 48 bytes, read as a big-endian number and
// reduced modulo the group order.
Escalar escalar_de_clave(std::span<const std::uint8_t> clave) {
  std::array<std::uint8_t, 48> extendido;
  hkdf::derivar({}, clave, bytes_de("SPAKE2 pw"), extendido);
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> ancho{};
  std::reverse_copy(extendido.begin(), extendido.end(), ancho.begin());
  Escalar escalar;
  crypto_core_ed25519_scalar_reduce(escalar.data(), ancho.data());
  secreto::borrar(extendido.data(), extendido.size());
  secreto::borrar(ancho.data(), ancho.size());
  return escalar;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> datos) {
  std::array<std::uint8_t, 32> h;
  static constexpr std::uint8_t nada = 0;  // libsodium wants a real pointer for zero bytes
  crypto_hash_sha256(h.data(), datos.empty() ? &nada : datos.data(), datos.size());
  return h;
}

}  // namespace

Resultado<Spake2> Spake2::iniciar(Lado lado, std::span<const std::uint8_t> clave,
                                  std::span<const std::uint8_t> identidad_a,
                                  std::span<const std::uint8_t> identidad_b) {
  secreto::preparar();
  Escalar x;
  Borrar<Escalar> borrar_x{x};
  crypto_core_ed25519_scalar_random(x.data());
  return iniciar(lado, clave, identidad_a, identidad_b, x);
}

Resultado<Spake2> Spake2::iniciar(Lado lado, std::span<const std::uint8_t> clave,
                                  std::span<const std::uint8_t> identidad_a,
                                  std::span<const std::uint8_t> identidad_b,
                                  std::span<const std::uint8_t, 32> escalar) {
  secreto::preparar();
  Spake2 s;
  s.lado_ = lado;
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> ancho{};
  std::copy(escalar.begin(), escalar.end(), ancho.begin());
  crypto_core_ed25519_scalar_reduce(s.escalar_.data(), ancho.data());
  secreto::borrar(ancho.data(), ancho.size());
  s.escalar_clave_ = escalar_de_clave(clave);
  s.hash_clave_ = sha256(clave);
  s.hash_id_a_ = sha256(identidad_a);
  s.hash_id_b_ = sha256(identidad_b);

  // X = x*G + pw*M for side A, Y = y*G + pw*N for side B.
  Elemento xg, ciego, publico;
  Borrar<Elemento> b1{xg}, b2{ciego};
  const Elemento& mio = lado == Lado::A ? M : N;
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.escalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ciego.data(), s.escalar_clave_.data(), mio.data()) != 0 ||
      crypto_core_ed25519_add(publico.data(), xg.data(), ciego.data()) != 0) {
    return std::unexpected(ErrorNucleo::protocolo("apretón inválido"));
  }
  s.mensaje_[0] = static_cast<std::uint8_t>(lado);
  std::copy(publico.begin(), publico.end(), s.mensaje_.begin() + 1);
  return s;
}

Spake2::Spake2(Spake2&& o) noexcept
    : lado_(o.lado_),
      escalar_(o.escalar_),
      escalar_clave_(o.escalar_clave_),
      hash_clave_(o.hash_clave_),
      hash_id_a_(o.hash_id_a_),
      hash_id_b_(o.hash_id_b_),
      mensaje_(o.mensaje_),
      terminado_(o.terminado_) {
  secreto::borrar(o.escalar_.data(), o.escalar_.size());
  secreto::borrar(o.escalar_clave_.data(), o.escalar_clave_.size());
  secreto::borrar(o.hash_clave_.data(), o.hash_clave_.size());
  o.terminado_ = true;
}

Spake2::~Spake2() {
  secreto::borrar(escalar_.data(), escalar_.size());
  secreto::borrar(escalar_clave_.data(), escalar_clave_.size());
  secreto::borrar(hash_clave_.data(), hash_clave_.size());
}

std::optional<secreto::Llave> Spake2::terminar(std::span<const std::uint8_t> del_otro) {
  if (terminado_) {
    return std::nullopt;
  }
  terminado_ = true;
  const Lado otro = lado_ == Lado::A ? Lado::B : Lado::A;
  if (del_otro.size() != LARGO_MENSAJE || del_otro[0] != static_cast<std::uint8_t>(otro)) {
    return std::nullopt;
  }
  Elemento entrante;
  std::copy(del_otro.begin() + 1, del_otro.end(), entrante.begin());
  // Only elements of the prime-order group, and never our own element sent back to us.
  if (crypto_core_ed25519_is_valid_point(entrante.data()) != 1 ||
      std::equal(entrante.begin(), entrante.end(), mensaje_.begin() + 1)) {
    return std::nullopt;
  }

  // K = x * (Y - pw*N) on side A, y * (X - pw*M) on side B.
  const Elemento& suyo = lado_ == Lado::A ? N : M;
  Elemento ciego, base, k;
  Borrar<Elemento> b1{ciego}, b2{base}, b3{k};
  if (crypto_scalarmult_ed25519_noclamp(ciego.data(), escalar_clave_.data(), suyo.data()) != 0 ||
      crypto_core_ed25519_sub(base.data(), entrante.data(), ciego.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), escalar_.data(), base.data()) != 0) {
    return std::nullopt;
  }

  const std::uint8_t* x_msg = lado_ == Lado::A ? mensaje_.data() + 1 : entrante.data();
  const std::uint8_t* y_msg = lado_ == Lado::A ? entrante.data() : mensaje_.data() + 1;
  crypto_hash_sha256_state estado;
  crypto_hash_sha256_init(&estado);
  crypto_hash_sha256_update(&estado, hash_clave_.data(), hash_clave_.size());
  crypto_hash_sha256_update(&estado, hash_id_a_.data(), hash_id_a_.size());
  crypto_hash_sha256_update(&estado, hash_id_b_.data(), hash_id_b_.size());
  crypto_hash_sha256_update(&estado, x_msg, 32);
  crypto_hash_sha256_update(&estado, y_msg, 32);
  crypto_hash_sha256_update(&estado, k.data(), k.size());
  secreto::Llave clave;
  crypto_hash_sha256_final(&estado, clave.data());
  secreto::borrar(&estado, sizeof estado);
  secreto::borrar(escalar_.data(), escalar_.size());
  secreto::borrar(escalar_clave_.data(), escalar_clave_.size());
  return clave;
}

}  // namespace nucleo::spake2
