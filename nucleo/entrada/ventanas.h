#pragma once
// Which process stands behind an X window, for the block probe and the clipboard diagnostic.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace nucleo::entrada::ventanas {

// The top-level window (child of the root) that holds `w`; none for the root or no window.
std::optional<Window> superior(Display* d, Window w);

// The window with the keyboard focus, as its top-level window.
std::optional<Window> al_frente(Display* d);

// The top-level window under the pointer.
std::optional<Window> bajo_puntero(Display* d);

// The process id a window's client gives in _NET_WM_PID, looked up on the window and, for a
// window manager's frame, on the windows inside it.
std::optional<pid_t> pid_de_ventana(Display* d, Window w);

// "name" of the process behind a window: its program's file name, or "el proceso {pid}" when
// that cannot be read; none when the window names no process.
std::optional<std::string> proceso_de_ventana(Display* d, Window w);

}  // namespace nucleo::entrada::ventanas
