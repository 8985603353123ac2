#pragma once
// SPAKE2 in its asymmetric form over the Ed25519 group, the construction of the widely
// used python-spake2 library with its default Ed25519 parameters: M and N are the group
// elements hashed from the seeds "M" and "N", the password scalar comes from HKDF-SHA256
// with info "SPAKE2 pw", and the shared key is
//   SHA256(SHA256(pw) || SHA256(idA) || SHA256(idB) || X || Y || K).
// Each side's message is its side byte ('A' or 'B') and a 32-byte compressed element.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nucleo/error.h"
#include "nucleo/secreto.h"

namespace nucleo::spake2 {

enum class Lado : std::uint8_t { A = 0x41, B = 0x42 };

inline constexpr std::size_t LARGO_MENSAJE = 33;
using MensajeSpake2 = std::array<std::uint8_t, LARGO_MENSAJE>;

// One side of one exchange. Its secrets (the random scalar, the password scalar and hash)
// are wiped when it is dropped.
class Spake2 {
 public:
  // Starts a side with a fresh random scalar. Both sides pass both identities. Fails
  // (Protocolo "apretón inválido") only for a password whose scalar is zero.
  static Resultado<Spake2> iniciar(Lado lado, std::span<const std::uint8_t> clave,
                                   std::span<const std::uint8_t> identidad_a,
                                   std::span<const std::uint8_t> identidad_b);
  // The same with a given scalar (32 bytes, little-endian, reduced modulo the group order),
  // for fixed test vectors.
  static Resultado<Spake2> iniciar(Lado lado, std::span<const std::uint8_t> clave,
                                   std::span<const std::uint8_t> identidad_a,
                                   std::span<const std::uint8_t> identidad_b,
                                   std::span<const std::uint8_t, 32> escalar);

  Spake2(Spake2&& o) noexcept;
  Spake2& operator=(Spake2&&) = delete;
  Spake2(const Spake2&) = delete;
  ~Spake2();

  Lado lado() const { return lado_; }
  // What this side sends.
  const MensajeSpake2& mensaje() const { return mensaje_; }

  // Finishes with the other side's message: 33 bytes, the other side's byte, a valid
  // element of the prime-order group that is not our own element reflected back.
  // Nothing on any failure. Call once.
  std::optional<secreto::Llave> terminar(std::span<const std::uint8_t> del_otro);

 private:
  Spake2() = default;

  Lado lado_ = Lado::A;
  std::array<std::uint8_t, 32> escalar_{};        // x or y
  std::array<std::uint8_t, 32> escalar_clave_{};  // the password as a scalar
  std::array<std::uint8_t, 32> hash_clave_{};
  std::array<std::uint8_t, 32> hash_id_a_{};
  std::array<std::uint8_t, 32> hash_id_b_{};
  MensajeSpake2 mensaje_{};
  bool terminado_ = false;
};

}  // namespace nucleo::spake2
