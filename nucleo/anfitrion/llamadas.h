#pragma once
// Incoming calls: a host registered with the rendezvous server answers each call it is told
// of, waits for the loopback stream that carries the session and admits the viewer on it
// like any other connection, as coming "por internet".

#include <memory>
#include <string>
#include <string_view>

#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/registro.h"
#include "nucleo/anfitrion.h"

namespace nucleo::anfitrion {

inline constexpr std::string_view POR_INTERNET = "por internet";

// The host's call handler; runs on the call's own thread "tolva-llamada". A call that
// cannot be answered is logged and dropped.
void contestar_llamada(std::shared_ptr<Anfitrion> anfitrion, std::string servidor,
                       encuentro::cliente::Llamada llamada,
                       encuentro::cliente::AjustesRelevo ajustes = {});

// The registration's handler for `anfitrion`: each call gets its own share of the host.
encuentro::cliente::ManejadorLlamada manejador_de_llamadas(
    std::shared_ptr<Anfitrion> anfitrion, encuentro::cliente::AjustesRelevo ajustes = {});

}  // namespace nucleo::anfitrion
