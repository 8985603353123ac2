#pragma once
// The pipe server: one request and one reply per connection on the service's local socket,
// one client at a time. The desktop app of the console session asks to share, renews the
// code, stores or forgets the machine's configuration and reads the helper's state; the helper
// reports its code, port and notices; either may ask for Ctrl+Alt+Del.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plataforma/procesos.h"
#include "plataforma/tuberia.h"
#include "servicio/registro.h"
#include "servicio/supervision.h"

namespace servicio {

struct Tiempos {
  // Between the supervisor's passes, when nothing wakes it.
  std::chrono::milliseconds pasada{2000};
  // Bounds each receive and send on a client's connection.
  std::chrono::milliseconds espera_cliente{2000};
  // Before the socket is made again after a failure to make it.
  std::chrono::milliseconds reintento_tuberia{5000};
  // Before the socket is made again after a failed wait for a client.
  std::chrono::milliseconds reintento_espera{200};
  // For logind to lock the session.
  std::chrono::milliseconds bloqueo{2000};
};

inline constexpr std::size_t MAXIMO_AVISOS = 32;
inline constexpr std::size_t AVISOS_POR_ESTADO = 8;
inline constexpr std::size_t MAXIMO_ESTADO = 8192;

// One notice of the helper as it is kept: numbered from 1 for the whole run of the service.
struct Aviso {
  std::uint64_t numero = 0;
  std::string texto;  // kind and fields separated by TAB
};

// The service's record of its helper and of the notices it sent.
struct EstadoAyudante {
  mutable std::mutex m;
  std::string codigo;
  std::deque<Aviso> avisos;
  std::optional<std::string> visor;
  std::optional<std::pair<std::string, std::string>> servidor;
  std::uint64_t ultimo = 0;
  std::uint16_t puerto = 0;
};

// Forgets the helper: its pid first, so its later requests are refused, then its state;
// the notices and their count stay.
void limpiar_estado_ayudante(Supervision& supervision, EstadoAyudante& estado);

// Who sent a request, learnt when it arrived.
struct Cliente {
  pid_t pid = 0;  // 0 when the kernel could not say
  uid_t uid = static_cast<uid_t>(-1);
  // Its process, when it is sure to be the one that connected.
  std::optional<plataforma::ProcesoAjeno> proceso;
  enum class Clase { EnSesion, SinSesion, Desconocida } clase = Clase::Desconocida;
  std::string sesion;  // with EnSesion
};

// Reads the client's process and logind session. The process is held by a pidfd: the one the
// kernel gives for the connecting process itself, or on older kernels one opened from its pid
// and kept only while the connection shows that pid is still the connecting process's.
Cliente identificar(plataforma::ConexionTuberia& conexion);

// Locks a session (Ctrl+Alt+Del); the error is a text for the log.
using Bloqueo = std::function<std::expected<void, std::string>(const std::string& sesion)>;

class Tuberia {
 public:
  Tuberia(Supervision& supervision, EstadoAyudante& estado, const Registro& registro,
          std::optional<std::filesystem::path> datos, Bloqueo bloquear, Tiempos tiempos = {});

  // One request: its reply, with its effects and log line.
  std::string atender(std::string_view bytes, Cliente& cliente);

  // The serving loop on `ruta` until `cerrar`. `listo` is called once, after the first
  // attempt to make the socket, whether it worked or not.
  void servir(const std::filesystem::path& ruta, std::function<void()> listo = {});
  // Ends `servir` after the request it may be serving. Safe from another thread.
  void cerrar();

 private:
  // The console session when the client sits at it: its process is in that session or, for a
  // process outside every session, it runs as that session's user.
  std::optional<std::string> sesion_de_consola_de(const Cliente& c) const;
  bool es_ayudante(const Cliente& c) const;
  void atender_conexion(plataforma::ConexionTuberia& conexion);
  // Sleeps `t` unless `cerrar` comes first; false when it did.
  bool dormir(std::chrono::milliseconds t);

  std::string estado(std::string_view resto) const;
  void aviso(std::string_view resto);
  void anfitrion(std::string_view resto);
  std::string credencial(std::string_view contenido);
  void olvidar();

  Supervision& supervision_;
  EstadoAyudante& estado_;
  const Registro& registro_;
  std::optional<std::filesystem::path> datos_;
  Bloqueo bloquear_;
  Tiempos tiempos_;

  std::mutex m_cierre_;
  std::condition_variable cierre_;
  bool cerrada_ = false;
  plataforma::EscuchaTuberia* escucha_ = nullptr;
};

}  // namespace servicio
