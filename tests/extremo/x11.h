#pragma once
// The X clients of the end-to-end test, kept apart from the test's sources: Xlib's macros
// clash with GoogleTest's and GTK's headers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plataforma/x11.h"

namespace extremo {

// An ordinary program on the host's display: a window over the whole screen with the keyboard
// focus, whose picture is a background colour and one block (the X server repaints it on its
// own), and which records the key presses and button presses it gets.
class ProgramaAnfitrion {
 public:
  ProgramaAnfitrion(const std::string& pantalla, std::uint32_t fondo);
  ~ProgramaAnfitrion();
  ProgramaAnfitrion(const ProgramaAnfitrion&) = delete;
  ProgramaAnfitrion& operator=(const ProgramaAnfitrion&) = delete;

  // Paints the block (0xRRGGBB) over the background and shows the new picture.
  void pintar_bloque(int x, int y, int ancho, int alto, std::uint32_t color);
  // A pixel as the X server has it on the screen, 0xRRGGBB.
  std::uint32_t pixel(int x, int y);

  struct Evento {
    bool tecla = false;  // KeyPress, else ButtonPress
    std::string simbolo;  // the key's keysym name
    unsigned boton = 0;
    int x = 0, y = 0;
  };
  // Every press received so far.
  const std::vector<Evento>& eventos();

 private:
  struct Datos;
  std::unique_ptr<Datos> d_;
  std::vector<Evento> eventos_;
};

// A person's hands on the viewer's display, through XTEST: the pointer, its buttons and the
// keyboard, as real input the X server hands to the window under them.
class Manos {
 public:
  explicit Manos(const std::string& pantalla);
  ~Manos();
  Manos(const Manos&) = delete;
  Manos& operator=(const Manos&) = delete;

  // No window manager runs there: the keyboard focus goes to the window as one would give it.
  void enfocar(unsigned long ventana);
  // Where a point of a window is on the screen.
  std::pair<int, int> en_pantalla(unsigned long ventana, int x, int y);
  void mover(int x, int y);
  void clic(unsigned boton);
  // A key by its keysym name ("a"), pressed and released.
  void tecla(const std::string& simbolo);

 private:
  plataforma::x11::Pantalla d_;
};

}  // namespace extremo
