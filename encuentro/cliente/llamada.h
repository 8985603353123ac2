#pragma once
// Calls through the rendezvous server. The viewer places one with LLAMAR, the target answers
// the LLAMADA its registration got with ATENDER on a new connection, and the server answers
// both with UNIDOS and relays from then on. Each side then bridges its joined connection to a
// plain blocking TCP stream on the loopback interface: the session layer only ever sees that
// stream, and the relay moves its bytes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "encuentro/cliente/error.h"
#include "encuentro/cliente/relevo.h"
#include "encuentro/cliente/ws.h"
#include "plataforma/descriptor.h"

namespace encuentro::cliente {

// The session's end of the loopback connection: a connected, blocking TCP socket on
// 127.0.0.1 with no-delay set. Closing it ends the relay.
using FlujoLocal = plataforma::Descriptor;

inline constexpr std::string_view LOCAL_AJENA = "se coló una conexión local ajena";

// Whether a direct attempt is made after the join reply `linea`: only after exactly
// "UNIDOS DIRECTO", and then with servidor_remoto of the server text.
std::optional<bool> directa_de(std::string_view linea, std::string_view servidor);

// Builds the loopback connection, starts the relay on it and gives back the session's end.
// Must run on the connection's executor. Fails with Red on an I/O error, or with Protocolo
// when the accepted peer is not our own connecting end (another local program came first).
ResultadoEncuentro<FlujoLocal> tender_puente(std::shared_ptr<ConexionWs> ws,
                                             OpcionesDirecta opciones, AjustesRelevo ajustes = {});

// The answering side: "ATENDER {llamada}", then the bridge. This side accepts the QUIC
// connection of a direct attempt.
asio::awaitable<ResultadoEncuentro<FlujoLocal>> atender_llamada(std::string servidor,
                                                               std::uint64_t llamada,
                                                               AjustesRelevo ajustes = {});

// The calling side: `peticion` is the whole "LLAMAR ..." command; `avisar` runs once when
// both directions have moved to a direct path. This side dials.
asio::awaitable<ResultadoEncuentro<FlujoLocal>> llamar_equipo(std::string servidor,
                                                             std::string peticion,
                                                             std::function<void()> avisar,
                                                             AjustesRelevo ajustes = {});

}  // namespace encuentro::cliente
