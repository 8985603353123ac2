/*
 * Deals out the numbered pieces of a job to the calling thread and its helpers through one atomic
 * counter. ejecutar publishes a job that lives on its own stack, bumps the generation so that a
 * helper joins it at most once, works along and waits until no helper is active. The mutex guards
 * the job pointer, generation, active count and end flag.
 */
#include "nucleo/codificar/reparto.h"

#include <atomic>
#include <system_error>

#include "plataforma/hilos.h"

namespace nucleo::codificar {

struct Reparto::Trabajo {
  std::size_t piezas;
  const std::function<void(std::size_t, unsigned)>* pieza;
  std::atomic<std::size_t> siguiente{0};
};

Reparto::Reparto(unsigned ayudantes) : ayudantes_(ayudantes) {}

Reparto::~Reparto() {
  {
    std::lock_guard l(m_);
    fin_ = true;
  }
  cv_trabajo_.notify_all();
  for (auto& h : hilos_) h.join();
}

void Reparto::arrancar() {
  arrancado_ = true;
  for (unsigned i = 1; i <= ayudantes_; ++i) {
    try {
      hilos_.push_back(plataforma::lanzar_hilo("tolva-pixeles", [this, i] { ayudar(i); }));
    } catch (const std::system_error&) {
      break;  // fewer helpers: the caller takes their pieces
    }
  }
  // From here on hilos() counts only threads that really started.
  ayudantes_ = static_cast<unsigned>(hilos_.size());
}

void Reparto::correr(Trabajo& t, unsigned indice) {
  // Relaxed order is enough: the counter only deals out distinct indexes, and the mutex carries
  // the data between threads.
  for (std::size_t i; (i = t.siguiente.fetch_add(1, std::memory_order_relaxed)) < t.piezas;)
    (*t.pieza)(i, indice);
}

void Reparto::ayudar(unsigned indice) {
  std::uint64_t visto = 0;
  std::unique_lock l(m_);
  for (;;) {
    cv_trabajo_.wait(l, [&] { return fin_ || (actual_ && generacion_ != visto); });
    if (fin_) return;
    visto = generacion_;
    Trabajo* t = actual_;
    // Counted in before the lock is released, so ejecutar cannot return and destroy the job while
    // this helper still uses it.
    ++activos_;
    l.unlock();
    correr(*t, indice);
    l.lock();
    if (--activos_ == 0) cv_fin_.notify_all();
  }
}

void Reparto::ejecutar(std::size_t piezas,
                       const std::function<void(std::size_t, unsigned)>& pieza) {
  if (!arrancado_ && ayudantes_ > 0 && piezas > 1) arrancar();
  if (hilos_.empty() || piezas <= 1) {
    for (std::size_t i = 0; i < piezas; ++i) pieza(i, 0);
    return;
  }
  Trabajo t{piezas, &pieza};
  {
    std::lock_guard l(m_);
    actual_ = &t;
    ++generacion_;
  }
  cv_trabajo_.notify_all();
  correr(t, 0);
  // Every piece is taken; a helper still running one holds `activos_` up, and one that comes
  // later finds the job gone.
  std::unique_lock l(m_);
  cv_fin_.wait(l, [&] { return activos_ == 0; });
  actual_ = nullptr;
}

}  // namespace nucleo::codificar
