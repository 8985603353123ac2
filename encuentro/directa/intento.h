#pragma once
// One direct-path attempt beside a relayed connection: a UDP socket, the own candidates (and,
// on the accepting side, a certificate and token) sent to the peer as one CANDIDATOS line
// through the relay, the peer's line read back, then probes toward the peer's addresses
// while QUIC races over them. A stream pair that passes the checks goes to the relay; any
// failure just ends the attempt, silently, and the session stays on the relay.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "encuentro/directa/candidatos.h"
#include "encuentro/directa/certificado.h"
#include "encuentro/directa/par.h"
#include "encuentro/directa/stun.h"
#include "encuentro/directa/tiempos.h"

namespace encuentro::directa {

// What the call hands the relay about the direct path.
struct OpcionesDirecta {
  // Run once when both directions of the relay have moved to the direct path; may be empty.
  std::function<void()> avisar;
  // This side accepts the QUIC connection (it answered the call); the caller dials.
  bool acepta = false;
  // Gather and send own candidates.
  bool ofrecer = true;
  // Absent: no attempt (plain "UNIDOS"). Present after "UNIDOS DIRECTO": whether the
  // rendezvous server is on another computer (real interface addresses and STUN) or on this
  // one (127.0.0.1 only).
  std::optional<bool> directa;
};

// Shared by the relay's two directions and the attempt: how many directions have switched,
// and the hook the second switch runs. The attempt only swaps the hook, under the lock.
struct EstadoCambio {
  std::atomic<int> cambiadas{0};
  std::mutex cerrojo;
  std::function<void()> aviso;
};

// Puts one text message on the relay's outgoing queue; false when the queue is closed.
using PonerTexto = std::function<bool(std::string)>;
// One-shot channels between the relay and the attempt (capacity 1). Each is used once: a
// value is sent, or the channel is closed empty.
using CanalLinea = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                      std::string)>;
using CanalPar = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                    ParDirecto)>;

// What the preparation hands on: the socket (kept for the whole attempt), the own
// candidates and, on the accepting side, the certificate, token and server settings.
struct Preparado {
  asio::ip::udp::socket socket;
  Candidatos propios;
  std::optional<Certificado> certificado;
  bool acepta = false;
};

using Instante = std::chrono::steady_clock::time_point;

// The QUIC half: runs on the prepared socket, probes already going, and gives the stream
// pair or nothing by `limite` (plus the dialing side's answer wait).
using CarreraQuic = std::function<boost::asio::awaitable<std::optional<ParDirecto>>(
    Preparado& preparado, const Candidatos& del_par, Instante limite)>;

// The race with our QUIC endpoint on the prepared socket (which it takes over): the
// accepting side waits for a connection that proves its token, the dialing side races
// connections to the peer's addresses with the peer's certificate pinned.
boost::asio::awaitable<std::optional<ParDirecto>> carrera_quic(Preparado& preparado,
                                                               const Candidatos& del_par,
                                                               Instante limite,
                                                               TiemposQuic tiempos);

// Settings of the attempt. The steps are replaceable so that a failure of each can be shown.
struct AjustesDirecta {
  AjustesStun stun;
  Tiempos tiempos;
  // The accepting side's certificate step.
  std::function<std::optional<Certificado>()> generar_certificado = directa::generar_certificado;
  // Empty: carrera_quic with tiempos.quic.
  CarreraQuic carrera;
};

// Socket on 0.0.0.0 port 0, own candidates (STUN too when `remoto`), certificate when
// `acepta`; nothing when any step that the attempt cannot do without fails.
boost::asio::awaitable<std::optional<Preparado>> preparar_directa(bool acepta, bool remoto,
                                                                  AjustesDirecta ajustes);

// The whole attempt; started by the relay for every relayed connection, also when no attempt
// is allowed (then it ends at once), on a strand of the network runtime of its own. Closes
// `par` empty on every way out without a pair. Closing `linea` while it waits ends it; each
// later phase ends by its own limits.
boost::asio::awaitable<void> intentar_directa(OpcionesDirecta opciones, PonerTexto poner_texto,
                                              std::shared_ptr<CanalLinea> linea,
                                              std::shared_ptr<CanalPar> par,
                                              std::shared_ptr<EstadoCambio> cambio,
                                              AjustesDirecta ajustes = {});

}  // namespace encuentro::directa
