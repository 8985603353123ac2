#include "app/candados.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace app::candados {

namespace {

// Member locks held by this thread, in the order taken. Seven members can be held at most
// (the five ordered ones, and never anything beside a lone one).
struct Pila {
  std::array<Orden, 8> orden{};
  int n = 0;
};
thread_local Pila pila;

[[noreturn]] void fatal(const char* que, Orden nuevo) {
  std::fprintf(stderr, "brena-tolva: error interno: %s (candado %d con %d tomados, el último %d)\n",
               que, static_cast<int>(nuevo), pila.n,
               pila.n > 0 ? static_cast<int>(pila.orden[static_cast<std::size_t>(pila.n - 1)]) : -1);
  std::abort();
}

}  // namespace

void tomado(Orden o) {
  if (pila.n > 0) {
    const Orden ultimo = pila.orden[static_cast<std::size_t>(pila.n - 1)];
    if (o == Orden::Sola || ultimo == Orden::Sola || o <= ultimo) fatal("candados fuera de orden", o);
  }
  if (pila.n == static_cast<int>(pila.orden.size())) fatal("demasiados candados", o);
  pila.orden[static_cast<std::size_t>(pila.n++)] = o;
}

void soltado(Orden o) {
  if (pila.n == 0 || pila.orden[static_cast<std::size_t>(pila.n - 1)] != o) {
    fatal("candados soltados fuera de orden", o);
  }
  --pila.n;
}

void exigir_libre(const char* que) {
  for (int i = 0; i < pila.n; ++i) {
    if (pila.orden[static_cast<std::size_t>(i)] != Orden::Anfitrion) {
      std::fprintf(stderr, "brena-tolva: error interno: %s con un candado del estado tomado\n", que);
      std::abort();
    }
  }
}

int sostenidos() { return pila.n; }

void excepcion_dentro() {
  std::fprintf(stderr, "brena-tolva: error interno: una excepción salió de un candado del estado\n");
  std::abort();
}

}  // namespace app::candados
