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

}  // namespace plataforma
