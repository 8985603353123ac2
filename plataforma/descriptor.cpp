#include "plataforma/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace plataforma {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int Descriptor::cerrar() {
  if (fd_ < 0) return 0;
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return errno;
  return 0;
}

std::optional<std::string> leer_todo(int fd, std::size_t maximo) {
  std::string r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return r;
    r.append(buf, static_cast<std::size_t>(n));
    if (r.size() > maximo) return std::nullopt;
  }
}

}  // namespace plataforma
