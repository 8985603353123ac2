// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc. GCC calls this hook at the
// start of every basic block; it records the edge from the previous block in the map that the
// AFL++ runtime linked beside it shares with afl-fuzz (before the fuzzer attaches, the map is
// the runtime's own scratch array). Comparisons (trace-cmp) go to the runtime's hooks, which
// feed CmpLog; GCC also reports floating-point comparisons, which nothing here uses.

#include <cstdint>

namespace {

// The map size afl-fuzz uses unless told otherwise.
constexpr std::uintptr_t MAPA = 1u << 16;

thread_local std::uintptr_t previo = 0;

}  // namespace

extern "C" {

extern std::uint8_t* __afl_area_ptr;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Blocks sit a few bytes apart; mixing in the high bits spreads them over the map.
  const std::uintptr_t actual = ((pc >> 4) ^ (pc << 8) ^ (pc >> 20)) & (MAPA - 1);
  __afl_area_ptr[actual ^ previo]++;
  previo = actual >> 1;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
