#pragma once
// Log lines of the session library. Only a program that installs a sink writes them; without
// one (the desktop app) every line is dropped.

#include <functional>
#include <string_view>

namespace nucleo::registro {

enum class Nivel { Error, Warn, Info, Debug };

// Receives one line with its level and target (for example "tolva_nucleo::captura::x11").
using Sumidero = std::function<void(Nivel, std::string_view objetivo, std::string_view texto)>;

// Replaces the sink; an empty one stops writing. Safe to call from any thread.
void instalar_sumidero(Sumidero sumidero);

void escribir(Nivel nivel, std::string_view objetivo, std::string_view texto);

}  // namespace nucleo::registro
