#pragma once
// Following the desktop that receives input. A thread that captures the screen or injects
// input works on the desktop it is attached to, so each such thread keeps a tracker of its
// own and moves itself to the input desktop and back. A tracker is used only on the thread
// that created it; nothing in it is shared between threads.
//
// X11 has a single input desktop: its layer always reports that one, so the tracker never
// switches there. The layer is an interface so the switching rules can run against a double.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nucleo::escritorio {

// A desktop handle of the system layer; 0 is the null handle.
using Manija = std::uintptr_t;

// The system's desktops as seen by the calling thread.
class Escritorios {
 public:
  virtual ~Escritorios() = default;
  // The calling thread's desktop (not owned, never closed).
  virtual Manija del_hilo() = 0;
  // Opens the desktop that currently receives input; none when it cannot be opened.
  virtual std::optional<Manija> abrir_entrada() = 0;
  // A desktop's name; none when it cannot be read.
  virtual std::optional<std::string> nombre(Manija m) = 0;
  // Attaches the calling thread to a desktop; false when that fails.
  virtual bool poner_en_hilo(Manija m) = 0;
  // Closes a handle obtained from abrir_entrada.
  virtual void cerrar(Manija m) = 0;
};

// The layer of this system (X11: one desktop, never a switch).
std::shared_ptr<Escritorios> escritorios_del_sistema();

// What one thread knows about desktops.
struct SeguidorEscritorio {
  std::optional<std::string> inicial;  // the thread's desktop name at creation
  std::optional<std::string> ultimo;   // the desktop last seen as the input desktop
  Manija hilo = 0;                     // the thread's desktop at creation (not owned)
  std::optional<Manija> abierto;       // a desktop opened to follow input (owned)
  std::shared_ptr<Escritorios> sistema;
};

// The tracker for the calling thread.
SeguidorEscritorio leer_escritorio_hilo(
    std::shared_ptr<Escritorios> sistema = escritorios_del_sistema());

// Moves the calling thread to the current input desktop. Gives the new desktop's name when
// the followed desktop changed; none when it did not change or could not be followed.
std::optional<std::string> seguir_escritorio_entrada(SeguidorEscritorio& s);

// Puts the calling thread back on its own desktop and closes the opened one.
void restaurar_escritorio(SeguidorEscritorio& s);

}  // namespace nucleo::escritorio
