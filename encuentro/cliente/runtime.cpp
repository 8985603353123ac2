#include "encuentro/cliente/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "plataforma/hilos.h"

namespace encuentro::cliente {

namespace {

[[noreturn]] void fallo_interno(const char* texto) {
  std::fprintf(stderr, "%s\n", texto);
  std::abort();
}

struct Runtime {
  asio::io_context contexto{2};
  asio::executor_work_guard<asio::io_context::executor_type> trabajo =
      asio::make_work_guard(contexto);
};

}  // namespace

asio::io_context& crear_runtime_red() {
  // Never destroyed: the workers run until the process ends.
  static Runtime* runtime = [] {
    try {
      auto* r = new Runtime;
      for (int i = 0; i < 2; ++i) {
        plataforma::lanzar_hilo("tolva-red", [r] {
          for (;;) {
            try {
              r->contexto.run();
              return;
            } catch (...) {
              // A handler that threw must not take the worker with it.
            }
          }
        }).detach();
      }
      return r;
    } catch (...) {
      fallo_interno("no se pudo iniciar el runtime de red");
    }
  }();
  return runtime->contexto;
}

asio::awaitable<EnHilo> esperar_en_hilo(std::string nombre, std::function<void()> trabajo,
                                        Instante limite) {
  using namespace asio::experimental::awaitable_operators;
  using Senal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The signal belongs to the network runtime, which is never shut down: the thread may
  // give it after the waiter, and even the waiter's own context, are gone.
  auto listo = std::make_shared<Senal>(crear_runtime_red(), 1);
  try {
    plataforma::lanzar_hilo(std::move(nombre), [listo, trabajo = std::move(trabajo)] {
      try {
        trabajo();
      } catch (...) {
      }
      listo->try_send(boost::system::error_code{});
    }).detach();
  } catch (const std::system_error&) {
    co_return EnHilo::SinHilo;
  }
  asio::steady_timer reloj(co_await asio::this_coro::executor, limite);
  const auto r = co_await (listo->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           reloj.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0 ? EnHilo::Hecho : EnHilo::Plazo;
}

namespace detalle {

ErrorEncuentro error_de_excepcion(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return ErrorEncuentro::red(x.code());
  } catch (const std::system_error& x) {
    return ErrorEncuentro::red(x.code());
  } catch (const std::exception& x) {
    return ErrorEncuentro::red(std::string(x.what()));
  } catch (...) {
    return ErrorEncuentro::red(std::string("fallo desconocido"));
  }
}

void tarea_sin_respuesta() { fallo_interno("la tarea de red terminó sin responder"); }

}  // namespace detalle

}  // namespace encuentro::cliente
