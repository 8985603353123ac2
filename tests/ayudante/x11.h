#pragma once
// Drawing on a test display, kept apart from the tests: Xlib's macros clash with GoogleTest's.

#include <string>

namespace prueba {

// A filled rectangle on the display's root window, as any program would draw it; false when
// the display cannot be opened.
bool pintar(const std::string& pantalla);

}  // namespace prueba
