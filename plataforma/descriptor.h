#pragma once
// A file descriptor (socket, file, pipe) closed when its owner is dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace plataforma {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes now; 0, or the errno of a close that reported an error. Linux releases the
  // descriptor even then, and EINTR is not a loss, so it counts as success.
  int cerrar();

 private:
  int fd_ = -1;
};

// Everything left to read on `fd`; nothing on a read error or past `maximo` bytes.
std::optional<std::string> leer_todo(int fd, std::size_t maximo);

}  // namespace plataforma
