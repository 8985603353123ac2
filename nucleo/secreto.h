#pragma once
// Secret bytes that do not outlive their use: key material is overwritten with zeros when
// it is dropped or replaced, so a freed buffer never keeps a session key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nucleo::secreto {

// Prepares the crypto library once per process (safe from any thread); every module that
// seals, opens or draws random numbers calls it first.
void preparar();

// Overwrites memory in a way the compiler cannot drop.
void borrar(void* datos, std::size_t largo);

// One 32-byte key (a session key, a SPAKE2 shared key, an HKDF pseudo-random key).
class Llave {
 public:
  static constexpr std::size_t LARGO = 32;

  Llave() = default;
  explicit Llave(std::span<const std::uint8_t, LARGO> bytes);
  Llave(const Llave& o);
  Llave& operator=(const Llave& o);
  ~Llave();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return LARGO; }
  std::span<const std::uint8_t, LARGO> bytes() const { return bytes_; }

  // Compared in constant time.
  bool operator==(const Llave& o) const;

 private:
  std::array<std::uint8_t, LARGO> bytes_{};
};

}  // namespace nucleo::secreto
