#pragma once
// X connections. Every thread that talks to X opens its own display. X errors never end the
// process: a thread that wants to know about protocol errors sets a trap around its requests,
// and a connection the server dropped only makes its display report itself lost.

#include <memory>
#include <string>

struct _XDisplay;

namespace plataforma::x11 {

struct CerrarPantalla {
  void operator()(_XDisplay* d) const;
};
using Pantalla = std::unique_ptr<_XDisplay, CerrarPantalla>;

// Opens a display by name (empty: $DISPLAY); null when it cannot be opened.
Pantalla abrir_pantalla(const std::string& nombre);

// True once the connection of a display opened here has broken (the server went away);
// every later request on it fails.
bool pantalla_perdida(_XDisplay* d);

// Collects the X errors of the calling thread's requests on one display while it lives.
class TrampaErrores {
 public:
  explicit TrampaErrores(_XDisplay* d);
  ~TrampaErrores();
  TrampaErrores(const TrampaErrores&) = delete;
  TrampaErrores& operator=(const TrampaErrores&) = delete;

  // Waits for the server to answer every request so far; the first error code caught since
  // the trap was set (0: none).
  int error();

 private:
  _XDisplay* d_;
  TrampaErrores* anterior_;

 public:
  int codigo_ = 0;  // filled by the process-wide handler
};

}  // namespace plataforma::x11
