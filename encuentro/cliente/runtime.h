#pragma once
// The process's network runtime and the bridge through which blocking threads wait for one
// asynchronous result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "encuentro/cliente/error.h"

namespace encuentro::cliente {

namespace asio = boost::asio;

// One per process, made on first use and never shut down: an I/O context run by two
// threads named "tolva-red".
asio::io_context& crear_runtime_red();

using Instante = std::chrono::steady_clock::time_point;

// How a wait for work on a thread of its own ended.
enum class EnHilo {
  Hecho,    // the work ended in time
  Plazo,    // the time limit came first; the work ends on its own, unwaited for
  SinHilo,  // no thread could be made
};

// Runs `trabajo` on a new short-lived thread named `nombre` and waits, at most until
// `limite`, for it to end. For blocking calls that cannot be cancelled (name resolution):
// they never hold a network worker nor outlast a time limit, and several run at once.
// Whatever `trabajo` leaves for the caller must be shared with it, since it may finish after
// the wait (and the caller's context) are gone. What it throws is dropped.
asio::awaitable<EnHilo> esperar_en_hilo(std::string nombre, std::function<void()> trabajo,
                                        Instante limite);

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
