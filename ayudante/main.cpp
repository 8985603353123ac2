// tolva-ayudante: the host for unattended access and for sharing through the service, which
// starts it in the console session as "tolva-ayudante --servicio --sesion <id>" from its own
// folder, with the session's display and the service's folders in its environment.

#include <string_view>
#include <vector>

#include "ayudante/arranque.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ayudante::correr_ayudante(argumentos);
}
