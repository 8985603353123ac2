#pragma once
// A system resolver that stalls on demand. No DNS server of the test's own can be put in
// front of the system resolver here (that would mean changing the machine's resolver
// settings), so this test program carries its own getaddrinfo: names that end in
// SUFIJO_LENTO stall while an Atasco lives and then fail as unknown; every other name goes
// to the real resolver. Every lookup is counted by name.

#include <cstddef>
#include <string>
#include <string_view>

namespace resolutor_lento {

inline constexpr std::string_view SUFIJO_LENTO = ".lento.invalid";

// While it lives, lookups of slow names wait; its end lets them go and waits until they have.
class Atasco {
 public:
  Atasco();
  ~Atasco();
  Atasco(const Atasco&) = delete;
  Atasco& operator=(const Atasco&) = delete;
};

// Lookups of a slow name waiting right now.
std::size_t esperando();
// Lookups of `nombre` so far, slow or not.
std::size_t consultas(const std::string& nombre);

}  // namespace resolutor_lento
