#include "app/anfitrion.h"

namespace app {

namespace an = nucleo::anfitrion;

ManejoAnfitrion::ManejoAnfitrion(std::shared_ptr<an::Anfitrion> anfitrion,
                                 std::vector<std::thread> hilos)
    : anfitrion_(std::move(anfitrion)), hilos_(std::move(hilos)) {}

ManejoAnfitrion& ManejoAnfitrion::operator=(ManejoAnfitrion&& o) noexcept {
  if (this != &o) {
    detener_anfitrion(*this);
    anfitrion_ = std::move(o.anfitrion_);
    hilos_ = std::move(o.hilos_);
  }
  return *this;
}

ManejoAnfitrion::~ManejoAnfitrion() { detener_anfitrion(*this); }

void detener_anfitrion(ManejoAnfitrion& m) {
  if (m.anfitrion_) an::detener(*m.anfitrion_);
  std::vector<std::thread> hilos;
  hilos.swap(m.hilos_);
  for (auto& h : hilos) {
    // A host thread that stops its own host cannot wait for itself.
    if (h.get_id() == std::this_thread::get_id()) h.detach();
    else if (h.joinable()) h.join();
  }
  if (m.anfitrion_) an::esperar_sesiones(*m.anfitrion_);
}

void apagar_anfitrion(ManejoAnfitrion m) { detener_anfitrion(m); }

}  // namespace app
