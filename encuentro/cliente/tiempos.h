#pragma once
// Every time limit and interval of the rendezvous client. The defaults are the product's;
// tests pass shorter ones.

#include <chrono>

namespace encuentro::cliente {

struct Tiempos {
  using ms = std::chrono::milliseconds;
  // Resolve, connect, TLS and WebSocket upgrade together.
  ms conectar = std::chrono::seconds(8);
  // The reply line of a request.
  ms respuesta = std::chrono::seconds(20);
  // Registration: PING interval, stop check, silence limit.
  ms ping = std::chrono::seconds(20);
  ms vigilancia = ms(300);
  ms silencio = std::chrono::seconds(60);
  // Registration back-off: first delay, cap, delay after an "ERROR " reply, wait step.
  ms espera_inicial = std::chrono::seconds(1);
  ms espera_maxima = std::chrono::seconds(30);
  ms espera_rechazo = std::chrono::seconds(30);
  ms paso_espera = ms(100);
  // Relay: WebSocket ping interval, the grace of the other direction and of the writer once
  // one direction has ended, the wait for the own direct pair after the peer's CAMBIO, and
  // how long the server may stay silent before the relay gives it up.
  ms ping_relevo = std::chrono::seconds(25);
  ms gracia = std::chrono::seconds(2);
  ms gracia_escritor = std::chrono::seconds(2);
  ms espera_directa = std::chrono::seconds(2);
  ms silencio_relevo = std::chrono::seconds(60);
};

}  // namespace encuentro::cliente
