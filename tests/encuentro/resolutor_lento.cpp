#include "tests/encuentro/resolutor_lento.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace resolutor_lento {
namespace {

struct Estado {
  std::mutex m;
  std::condition_variable cv;
  bool atascado = false;
  std::size_t esperando = 0;
  std::map<std::string, std::size_t> consultas;
};

Estado& estado() {
  static Estado* e = new Estado;  // lookups may still run while the program ends
  return *e;
}

}  // namespace

Atasco::Atasco() {
  std::lock_guard b(estado().m);
  estado().atascado = true;
}

Atasco::~Atasco() {
  std::unique_lock b(estado().m);
  estado().atascado = false;
  estado().cv.notify_all();
  estado().cv.wait(b, [] { return estado().esperando == 0; });
}

std::size_t esperando() {
  std::lock_guard b(estado().m);
  return estado().esperando;
}

std::size_t consultas(const std::string& nombre) {
  std::lock_guard b(estado().m);
  auto it = estado().consultas.find(nombre);
  return it == estado().consultas.end() ? 0 : it->second;
}

}  // namespace resolutor_lento

// Takes the place of the C library's getaddrinfo for every caller in this program.
extern "C" int getaddrinfo(const char* nombre, const char* servicio, const addrinfo* pista,
                           addrinfo** resultado) {
  using namespace resolutor_lento;
  if (nombre) {
    const std::string_view n(nombre);
    auto& e = estado();
    std::unique_lock b(e.m);
    ++e.consultas[std::string(n)];
    if (n.ends_with(SUFIJO_LENTO)) {
      ++e.esperando;
      e.cv.notify_all();
      e.cv.wait(b, [&] { return !e.atascado; });
      --e.esperando;
      e.cv.notify_all();
      return EAI_NONAME;
    }
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(nombre, servicio, pista, resultado);
}
