#pragma once
// The handle of the host this app runs in its own process, kept in Estado's host slot. It
// owns the threads started for the host (the local-network accept loop and, with a server,
// the rendezvous loop) and shares the host state with them and with every session.

#include <memory>
#include <thread>
#include <vector>

#include "nucleo/anfitrion.h"

namespace app {

class ManejoAnfitrion {
 public:
  ManejoAnfitrion(std::shared_ptr<nucleo::anfitrion::Anfitrion> anfitrion,
                  std::vector<std::thread> hilos);
  ManejoAnfitrion(ManejoAnfitrion&& o) noexcept = default;
  // Stops the host this handle held before taking the other one.
  ManejoAnfitrion& operator=(ManejoAnfitrion&& o) noexcept;
  ManejoAnfitrion(const ManejoAnfitrion&) = delete;
  ManejoAnfitrion& operator=(const ManejoAnfitrion&) = delete;
  // A dropped handle stops its host.
  ~ManejoAnfitrion();

  const std::shared_ptr<nucleo::anfitrion::Anfitrion>& anfitrion() const { return anfitrion_; }

 private:
  friend void detener_anfitrion(ManejoAnfitrion& m);
  std::shared_ptr<nucleo::anfitrion::Anfitrion> anfitrion_;
  std::vector<std::thread> hilos_;
};

// Sets the stop flag, then waits for the handle's threads and, outside the host's lock, for
// every session thread; each ends once it sees the flag. Safe to call again: a second call
// finds nothing to wait for.
void detener_anfitrion(ManejoAnfitrion& m);
// Stops the host and lets the handle go; the host state goes with its last holder.
void apagar_anfitrion(ManejoAnfitrion m);

}  // namespace app
