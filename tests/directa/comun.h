#pragma once
// Running one coroutine of the direct path on the network runtime from a test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>

#include "encuentro/cliente/runtime.h"

namespace prueba {

namespace asio = boost::asio;

// Starts `tarea` on a strand of the runtime; the future gives its result.
template <typename T>
std::future<T> lanzar(asio::awaitable<T> tarea) {
  return asio::co_spawn(asio::make_strand(encuentro::cliente::crear_runtime_red()),
                        std::move(tarea), asio::use_future);
}

// Runs `tarea` and waits for its result. A task that hangs ends the run at once (it may
// still use the caller's objects, so the test cannot just go on).
template <typename T>
T correr(asio::awaitable<T> tarea) {
  auto f = lanzar(std::move(tarea));
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fputs("la tarea no terminó\n", stderr);
    std::abort();
  }
  return f.get();
}

}  // namespace prueba
