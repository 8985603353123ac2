#pragma once
// The status snapshot of this computer that most commands reply with.

#include <cstdint>
#include <string>
#include <vector>

#include "app/pagina.h"

namespace app {

class Estado;

// Reads the members one at a time, each under its own lock (a snapshot taken while a command
// changes several may show some old and some new values); the sharing part comes from the
// hosting side. It cannot fail.
EstadoEquipo armar_estado_equipo(Estado& e);

// This computer's IPv4 addresses as the snapshot lists them: loopback
// (127.x.x.x) and link-local (169.254.x.x) left out, dotted text sorted as text, each once.
// Addresses in network byte order.
std::vector<std::string> filtrar_direcciones(const std::vector<std::uint32_t>& direcciones);
// The addresses of every adapter; empty when the system cannot list them.
std::vector<std::string> direcciones_locales();

}  // namespace app
