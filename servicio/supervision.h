#pragma once
// The record through which the stop signal, the helper supervisor and the pipe server work
// together. Its three locks (the share request, the wake flag, and the helper's state in
// tuberia.h) are never held together: whoever wakes the supervisor has let go of the others.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "plataforma/procesos.h"

namespace servicio {

// The console app's standing request to share: its process, held by a pidfd, and the session
// it asked from.
struct PedidoApp {
  plataforma::ProcesoAjeno proceso;
  std::string sesion;
};

class Supervision {
 public:
  std::atomic<bool> parar{false};
  // The helper is to be replaced with fresh configuration at the next pass.
  std::atomic<bool> renovar{false};
  // The pid of the helper the supervisor started, 0 when none. Published before the helper
  // runs, cleared before it is reaped: while not 0 it can only be that helper.
  std::atomic<pid_t> pid_ayudante{0};

  // Wakes the supervisor at once; a wake-up given while it does not wait ends its next wait.
  void despertar();
  // The supervisor's wait: until woken or `espera` has passed since the call. Clears the flag.
  void esperar(std::chrono::milliseconds espera);

  // Keeps the request (a previous one is let go) and wakes the supervisor.
  void pedir_compartir(PedidoApp pedido);
  // Drops the request when it was made by the very process `pid` (a second instance of the app
  // does not withdraw the first one's), and wakes the supervisor in every case.
  void dejar_de_compartir(pid_t pid);

  // Runs `f` with the request under its lock.
  template <typename F>
  auto con_pedido(F&& f) {
    std::lock_guard l(m_pedido_);
    return f(pedido_);
  }

 private:
  std::mutex m_pedido_;
  std::optional<PedidoApp> pedido_;
  std::mutex m_despierto_;
  std::condition_variable senal_;
  bool despierto_ = false;
};

}  // namespace servicio
