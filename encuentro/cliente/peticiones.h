#pragma once
// Requests to the rendezvous server. Every connection carries exactly one request: the first
// text message is "TOLVA/4 " and the command, and the server answers with one line.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encuentro/cliente/error.h"
#include "encuentro/cliente/tiempos.h"
#include "encuentro/cliente/ws.h"
#include "encuentro/ids.h"

namespace encuentro::cliente {

inline constexpr std::string_view PROTOCOLO = "TOLVA/4";
inline constexpr std::uint16_t PUERTO_ENCUENTRO = 47801;

// The configured server text as a WebSocket address: a full ws:// or wss:// address is kept,
// localhost, an IP address or a name with a port go over ws:// (port 47801 when none is
// given), a bare name goes over wss:// on the default port.
std::string url_de_servidor(std::string_view servidor);

// Whether the server runs on another computer: false only for localhost, 127.x.x.x and ::1.
bool servidor_remoto(std::string_view servidor);

// Judges the reply line of a request that expects `palabra`: the word alone or followed by a
// space is success; "CUENTA " and "ERROR " lines are Cuenta and Rechazado; the rest Protocolo.
ResultadoEncuentro<void> juzgar_respuesta(std::string_view linea, std::string_view palabra);

// The reply of a successful request, with its connection still open.
struct Respuesta {
  std::shared_ptr<ConexionWs> conexion;
  std::string linea;
};

// One request: open (tiempos.conectar), send "TOLVA/4 {comando}", wait for the reply line
// (tiempos.respuesta) and judge it. On failure the connection is dropped.
asio::awaitable<ResultadoEncuentro<Respuesta>> pedir_al_servidor(std::string servidor,
                                                                 std::string comando,
                                                                 std::string palabra,
                                                                 Tiempos tiempos = {});

// The list of an "EN-LINEA" reply: pieces between "," read as unsigned decimal numbers (an
// optional leading "+"); unreadable pieces are skipped.
std::vector<IdEquipo> leer_ids_en_linea(std::string_view lista);

// Which of `ids` are online ("CONSULTAR a,b,c" answered by "EN-LINEA ...").
asio::awaitable<ResultadoEncuentro<std::vector<IdEquipo>>> consultar_en_linea(
    std::string servidor, std::vector<IdEquipo> ids, Tiempos tiempos = {});

}  // namespace encuentro::cliente
