#pragma once
// What the fuzz targets share: reading the fuzzer's bytes field by field, the checks that end
// the run when a property fails, and a real socket pair whose far end plays the other machine.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// A property that fails ends the run the way a crash does, so the fuzzer keeps the input.
[[noreturn]] inline void fallo(const char* que) {
  std::fprintf(stderr, "fallo: %s\n", que);
  std::abort();
}
inline void exigir(bool bien, const char* que) {
  if (!bien) fallo(que);
}

// The fuzzer's bytes read from the front; past the end every read gives zeros or nothing.
class Entrada {
 public:
  Entrada(const std::uint8_t* datos, std::size_t largo) : resto_(datos, largo) {}

  bool vacia() const { return resto_.empty(); }
  std::size_t quedan() const { return resto_.size(); }

  std::uint8_t u8() {
    if (resto_.empty()) return 0;
    const std::uint8_t v = resto_.front();
    resto_ = resto_.subspan(1);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }

  // At most `n` bytes.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, resto_.size());
    auto v = resto_.first(n);
    resto_ = resto_.subspan(n);
    return v;
  }
  std::span<const std::uint8_t> resto() { return bytes(resto_.size()); }

 private:
  std::span<const std::uint8_t> resto_;
};

inline std::string_view como_texto(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A connected pair of stream sockets: `propio` is handed to the code under test, the other
// end sends what the fuzzer made up, from a thread of its own so that a stream larger than the
// socket's buffer cannot block the reader's side, and then closes its sending direction.
class Par {
 public:
  Par() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fallo("socketpair");
    propio = fds[0];
    otro_ = fds[1];
  }
  Par(const Par&) = delete;
  Par& operator=(const Par&) = delete;
  ~Par() {
    // A sender blocked on a full buffer stops once the side under test is shut.
    ::shutdown(propio, SHUT_RDWR);
    if (escritor_.joinable()) escritor_.join();
    ::close(propio);
    ::close(otro_);
  }

  void mandar(std::vector<std::uint8_t> bytes) {
    escritor_ = std::thread([this, b = std::move(bytes)] {
      std::size_t hecho = 0;
      while (hecho < b.size()) {
        const ssize_t n = ::send(otro_, b.data() + hecho, b.size() - hecho, MSG_NOSIGNAL);
        if (n <= 0) break;  // the side under test closed its end
        hecho += static_cast<std::size_t>(n);
      }
      ::shutdown(otro_, SHUT_WR);
    });
  }

  int propio = -1;

 private:
  int otro_ = -1;
  std::thread escritor_;
};

}  // namespace fuzz
