#include "app/ventana/arranque.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "plataforma/descriptor.h"

namespace app::ventana {

std::optional<std::uint32_t> leer_tras(const std::vector<std::string>& a) {
  auto it = std::find(a.begin(), a.end(), "--tras");
  if (it == a.end() || std::next(it) == a.end()) return std::nullopt;
  std::string_view v = *std::next(it);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

bool tiene_bandera(const std::vector<std::string>& a, std::string_view bandera) {
  return std::find(a.begin(), a.end(), bandera) != a.end();
}

void preparar_entorno_webkit() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().native().starts_with("renderD")) return;
  }
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

bool esperar_fin_de(std::uint32_t pid, std::chrono::milliseconds limite) {
  // A pid of 0 or one past the kernel's range names no process of its own.
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  // A process descriptor becomes readable when the process ends; it can be had for any
  // process and grants nothing but the wait.
  plataforma::Descriptor p(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!p) return false;
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (true) {
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return false;
    pollfd f{p.get(), POLLIN, 0};
    const int r = ::poll(&f, 1, static_cast<int>(queda.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace app::ventana
