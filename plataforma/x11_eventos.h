#pragma once
// Waiting for one X event with a deadline, for threads that serve or ask the selections.

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>

namespace plataforma::x11 {

// Reads events until `aceptar` takes one; each event read is first given to `anotar`. None
// when `limite` passes first (a limit already past only drains what has arrived).
template <typename Anotar, typename Aceptar>
std::optional<XEvent> esperar_evento(Display* d, std::chrono::steady_clock::time_point limite,
                                     Anotar&& anotar, Aceptar&& aceptar) {
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      anotar(ev);
      if (aceptar(ev)) return ev;
    }
    const auto queda = std::chrono::ceil<std::chrono::milliseconds>(
                           limite - std::chrono::steady_clock::now())
                           .count();
    if (queda <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(queda));
  }
}

}  // namespace plataforma::x11
