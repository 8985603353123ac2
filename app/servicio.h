#pragma once
// The app's side of the service's socket: one request on a fresh connection, one reply, then
// the connection is closed. The service answers this app only while it runs in the console
// session; whether it answers decides how the app shares (through the service's helper, or
// in its own process). The listener thread follows the helper's code, viewer and notices.
//
// Nothing here reports an error: every failure reads as "the service does not answer".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pagina.h"

namespace app {

class Entorno;

// The largest reply one read takes; what does not fit is not read.
inline constexpr std::size_t MAXIMO_RESPUESTA = 16384;

// The client's time limits; the defaults are the product's.
struct TiemposServicio {
  // The connect, the write and the read each: a silent service never holds a caller longer.
  std::chrono::milliseconds espera{2000};
  // While the service's queue is full: the pause before the next of `intentos` tries.
  std::chrono::milliseconds ocupada{250};
  int intentos = 4;
  // Between two polls of the listener.
  std::chrono::milliseconds ciclo{1000};
};

// One notice of the helper as a reply carries it.
struct AvisoLeido {
  std::uint64_t numero = 0;
  std::vector<std::string> campos;  // the kind first, then its fields, as the helper sent them
  bool operator==(const AvisoLeido&) const = default;
};

// The app's reading of a reply to "ESTADO".
struct RespuestaEstado {
  std::string codigo;  // empty when the helper has reported none
  std::optional<std::string> visor;
  std::optional<std::pair<std::string, std::string>> servidor;  // state word and detail
  std::uint64_t ultimo = 0;  // the number of the service's last notice
  std::vector<AvisoLeido> avisos;
  // The reply was longer than one read: its last line, cut, was dropped. When that line was
  // a notice whose number came whole, this is the number.
  bool cortada = false;
  std::optional<std::uint64_t> aviso_cortado;
  bool operator==(const RespuestaEstado&) const = default;
};

// Reads the lines of an "ESTADO" reply (LF, or CR LF); `cortada` says the text is the start
// of a longer reply. Lines without "=" and unknown keys are skipped; a later line replaces
// an earlier one, notices add up. An empty visor is none; an empty state word leaves the
// state (and its detail) out; a bad "ultimo" is 0; a notice whose number is not a plain
// unsigned number (one "+" allowed) is skipped.
RespuestaEstado interpretar_estado(std::string_view texto, bool cortada = false);

// The summary the page gets: none without a reply or while the helper has no code.
std::optional<ResumenServicio> resumir_servicio(const std::optional<RespuestaEstado>& r);

// A helper notice in its page form (the payload of "anfitrion"); none for a notice that has
// no kind, an unknown kind, a state word or block reason that is not one of the names.
std::optional<std::string> aviso_para_pagina(const AvisoLeido& a);

// Whether this process runs in the console session (the active session of seat0) by the rule
// the service applies to its clients: the process's session is it, or, for a process outside
// every session, its user is the console session's.
bool en_sesion_de_consola();

// The service's socket as the product places it (the service's own folder rules).
std::filesystem::path socket_del_servicio();

class ClienteServicio {
 public:
  ClienteServicio() : ClienteServicio(socket_del_servicio()) {}
  explicit ClienteServicio(std::filesystem::path socket, TiemposServicio tiempos = {});

  // The reply and whether it was cut.
  struct Respuesta {
    std::string texto;
    bool cortada = false;
  };
  // One request. Tries again while the service's queue is full; never writes to a socket
  // whose server does not run as root.
  std::optional<Respuesta> consultar(std::string_view pedido) const;
  std::optional<std::string> enviar_al_servicio(std::string_view pedido) const;
  // The service answers this app: it runs in the console session and "ESTADO" got a reply.
  bool servicio_activo() const;
  // "ESTADO", or "ESTADO n" for the notices after n; none outside the console session or
  // without a reply.
  std::optional<RespuestaEstado> estado_servicio(std::optional<std::uint64_t> desde) const;
  // "COMPARTIR" answered "ok" (white space around it allowed).
  bool compartir_en_servicio() const;

  const std::filesystem::path& socket() const { return socket_; }
  const TiemposServicio& tiempos() const { return tiempos_; }

 private:
  std::filesystem::path socket_;
  TiemposServicio tiempos_;
};

// The service listener's state from one poll to the next.
class EscuchaServicio {
 public:
  EscuchaServicio(const ClienteServicio& servicio, Entorno& entorno)
      : servicio_(servicio), entorno_(entorno) {}

  // One poll: after a reply that follows one the listener trusts, the newer notices become
  // "anfitrion" events; the first reply after none, and one whose count went back (a new
  // run of the service), only set the count. "servicio" goes out on the first poll and on
  // every change of the summary.
  void ciclo();

 private:
  const ClienteServicio& servicio_;
  Entorno& entorno_;
  bool conocido_ = false;
  std::uint64_t ultimo_ = 0;
  bool enviado_ = false;
  std::optional<ResumenServicio> anterior_;
};

// The listener thread's body: a poll, then the pause, until `fin` asks it to stop.
void escuchar_servicio(const ClienteServicio& servicio, Entorno& entorno, std::stop_token fin);

}  // namespace app
