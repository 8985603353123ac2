#pragma once
// The process's network runtime and the bridge through which blocking threads wait for one
// asynchronous result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <future>
#include <memory>

#include "encuentro/cliente/error.h"

namespace encuentro::cliente {

namespace asio = boost::asio;

// One per process, made on first use and never shut down: an I/O context run by two
// threads named "tolva-red".
asio::io_context& crear_runtime_red();

namespace detalle {
// The error of a task that threw instead of giving its result.
ErrorEncuentro error_de_excepcion(std::exception_ptr e);
[[noreturn]] void tarea_sin_respuesta();
}  // namespace detalle

// Starts `tarea` on the network runtime (on its own strand) and gives the future of its one
// result. Whatever the task throws becomes an ErrorEncuentro, so the future always gets a
// value. A result nobody waits for any more is dropped with the future's shared state.
template <typename T>
std::future<ResultadoEncuentro<T>> lanzar_tarea_red(asio::awaitable<ResultadoEncuentro<T>> tarea) {
  auto promesa = std::make_shared<std::promise<ResultadoEncuentro<T>>>();
  auto futuro = promesa->get_future();
  asio::co_spawn(asio::make_strand(crear_runtime_red()), std::move(tarea),
                 [promesa](std::exception_ptr e, ResultadoEncuentro<T> r) {
                   if (e)
                     promesa->set_value(std::unexpected(detalle::error_de_excepcion(e)));
                   else
                     promesa->set_value(std::move(r));
                 });
  return futuro;
}

// Runs `tarea` on the network runtime and blocks the calling thread until its result comes.
// For thread-based callers only; never call it from a network worker.
template <typename T>
ResultadoEncuentro<T> esperar_tarea_red(asio::awaitable<ResultadoEncuentro<T>> tarea) {
  auto futuro = lanzar_tarea_red<T>(std::move(tarea));
  try {
    return futuro.get();
  } catch (const std::future_error&) {
    detalle::tarea_sin_respuesta();
  }
}

}  // namespace encuentro::cliente
