#pragma once
// What happened to the clipboard shortly after an injected Ctrl+C, Ctrl+X or Ctrl+V, written
// to the log. One worker thread per injector does every check, on its own X connection.

#include <memory>
#include <optional>
#include <string>

#include "nucleo/entrada.h"

namespace nucleo::entrada {

struct Trabajo;

// A check prepared before the key is injected.
struct Revision {
  std::shared_ptr<Trabajo> trabajo;
};

class Diagnostico {
 public:
  Diagnostico(std::string pantalla, const Tiempos& tiempos);
  ~Diagnostico();
  Diagnostico(const Diagnostico&) = delete;
  Diagnostico& operator=(const Diagnostico&) = delete;

  // Notes the clipboard's state now; `ventana` names the process in front. None when the
  // worker is not running.
  std::optional<Revision> preparar(char letra, std::optional<std::string> ventana);
  // The key was not injected: no check.
  void descartar(const Revision& r);
  // The key was injected: look again after `revision_portapapeles` and log.
  void lanzar(const Revision& r);

  struct Estado;

 private:
  std::shared_ptr<Estado> e_;
};

}  // namespace nucleo::entrada
