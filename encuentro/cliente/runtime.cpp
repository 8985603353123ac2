#include "encuentro/cliente/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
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
