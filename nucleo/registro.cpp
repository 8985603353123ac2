#include "nucleo/registro.h"

#include <memory>
#include <mutex>

namespace nucleo::registro {
namespace {

std::mutex cerrojo;
std::shared_ptr<const Sumidero> actual;

}  // namespace

void instalar_sumidero(Sumidero sumidero) {
  auto nuevo = sumidero ? std::make_shared<const Sumidero>(std::move(sumidero)) : nullptr;
  std::lock_guard l(cerrojo);
  actual = std::move(nuevo);
}

void escribir(Nivel nivel, std::string_view objetivo, std::string_view texto) {
  std::shared_ptr<const Sumidero> s;
  {
    std::lock_guard l(cerrojo);
    s = actual;
  }
  if (s) (*s)(nivel, objetivo, texto);
}

}  // namespace nucleo::registro
