#pragma once
// Shares the pieces of one job between the calling thread and a few helper threads
// ("tolva-pixeles"). Each piece goes to whichever thread is free first, so a helper the
// machine keeps waiting just takes fewer pieces, and the caller never waits for a helper that
// has not started.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nucleo::codificar {

class Reparto {
 public:
  // Helpers are started on the first job; those the system refuses are done without.
  explicit Reparto(unsigned ayudantes);
  ~Reparto();
  Reparto(const Reparto&) = delete;
  Reparto& operator=(const Reparto&) = delete;

  // Threads that may run pieces, the caller included: the index a piece gets is below this.
  unsigned hilos() const { return ayudantes_ + 1; }

  // Runs pieza(i, hilo) for every i in [0, piezas) and returns when all have run; `hilo` is 0
  // on the calling thread, 1.. on the helpers. Called from one thread at a time.
  void ejecutar(std::size_t piezas, const std::function<void(std::size_t, unsigned)>& pieza);

 private:
  struct Trabajo;
  void arrancar();
  void ayudar(unsigned indice);
  static void correr(Trabajo& t, unsigned indice);

  unsigned ayudantes_;
  bool arrancado_ = false;
  std::mutex m_;
  std::condition_variable cv_trabajo_, cv_fin_;
  Trabajo* actual_ = nullptr;
  std::uint64_t generacion_ = 0;
  unsigned activos_ = 0;
  bool fin_ = false;
  std::vector<std::thread> hilos_;
};

}  // namespace nucleo::codificar
