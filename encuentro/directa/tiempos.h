#pragma once
// Every time limit and interval of the direct path. The defaults are the product's; tests
// pass shorter ones.

#include <chrono>

#include "encuentro/directa/quic.h"

namespace encuentro::directa {

struct Tiempos {
  using ms = std::chrono::milliseconds;
  // STUN: resolving both servers and waiting for their answers, all together.
  ms stun = ms(500);
  // The peer's CANDIDATOS line, counted from the moment the own line was queued.
  ms linea = std::chrono::seconds(3);
  // The QUIC race, counted from the moment the peer's line was accepted.
  ms fase_quic = std::chrono::seconds(3);
  // Probes: the pause after each of the first `pases_densos` passes, then after every later one.
  ms sonda_densa = ms(50);
  ms sonda_lenta = ms(200);
  int pases_densos = 20;
  // The limits inside the QUIC phase: connection checks, the answer byte, idle, keep-alive.
  TiemposQuic quic;
};

}  // namespace encuentro::directa
