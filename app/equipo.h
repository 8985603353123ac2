#pragma once
// The status snapshot of this computer (EstadoEquipo, app/pagina.h), built afresh for each
// command that answers with it. It runs on the main thread for "equipo", so it never waits
// for a host start or stop in progress, and the pipe probe is bounded by the client's limits.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pagina.h"

namespace app {

class Estado;

// The members read one at a time, each under its own lock. With the service answering,
// `siempre` holds when the unattended lines exist and the service did not refuse the last
// credential text, and `compartiendo` is `siempre` or the share request; without it
// `siempre` is false and `compartiendo` says whether an in-process host runs.
EstadoEquipo armar_estado_equipo(Estado& e);

// Dotted IPv4 texts without loopback (127/8) and link-local (169.254/16) addresses, sorted as
// texts in byte order, each once.
std::vector<std::string> filtrar_direcciones(const std::vector<std::array<std::uint8_t, 4>>& ipv4);
// This computer's IPv4 addresses as the snapshot lists them; empty when they cannot be read.
std::vector<std::string> direcciones_locales();

// The app runs with full rights (effective uid 0); read once.
bool es_administrador();

}  // namespace app
