#pragma once
// The registration of this device with the rendezvous server: one line kept open under the
// device's identity, kept alive, made again when it dies, its state reported to the host's
// owner, and every incoming call handed to the host on a thread of its own.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "encuentro/cliente/tiempos.h"
#include "encuentro/ids.h"

namespace encuentro::cliente {

// This device's state at the rendezvous server.
struct EstadoServidor {
  enum class Tipo {
    Conectando,   // started, not yet accepted
    EnLinea,      // the server answered REGISTRAR with "OK"
    SinConexion,  // the last attempt failed or the line was lost; `texto` says why
    Rechazado,    // the server answered "ERROR "; `texto` is the rest of that line
  };
  Tipo tipo = Tipo::Conectando;
  std::string texto;

  static EstadoServidor conectando() { return {Tipo::Conectando, {}}; }
  static EstadoServidor en_linea() { return {Tipo::EnLinea, {}}; }
  static EstadoServidor sin_conexion(std::string t) { return {Tipo::SinConexion, std::move(t)}; }
  static EstadoServidor rechazado(std::string t) { return {Tipo::Rechazado, std::move(t)}; }

  bool operator==(const EstadoServidor&) const = default;
};

// "conectando", "enLinea", "sinConexion", "rechazado": the names the owners show.
std::string_view nombre_de_estado(EstadoServidor::Tipo tipo);

// One incoming call as the server announced it.
struct Llamada {
  std::uint64_t llamada = 0;  // handed back unchanged in "ATENDER {}"
  bool desatendido = false;
  std::optional<std::string> boleto;  // hex ticket; only on unattended calls

  bool operator==(const Llamada&) const = default;
};

// A "LLAMADA ..." line from the server; nothing for any line that is not a valid call.
std::optional<Llamada> leer_llamada(std::string_view linea);

// Gives the pase for one registration attempt, or nothing. May block (it can ask the
// account server), which delays only the registration.
using ProveedorPase = std::function<std::optional<std::string>()>;
using SumideroEstado = std::function<void(const EstadoServidor&)>;
// The host's call handler: the server text and the call. Each copy holds its own share of
// the host.
using ManejadorLlamada = std::function<void(std::string servidor, Llamada llamada)>;

// At most this many incoming calls are answered at once; further LLAMADA lines are ignored
// while they run, so a flood of calls cannot start a thread each.
inline constexpr int LLAMADAS_A_LA_VEZ = 4;

// The inputs of one registration, all supplied by the host it serves.
struct Registro {
  std::string servidor;
  Identidad identidad;
  ProveedorPase pase;        // empty: no pase
  SumideroEstado estado;     // empty: states go nowhere
  ManejadorLlamada llamada;  // empty: calls are dropped
  // Receives the registration's warning lines (a call ignored); empty: they are dropped.
  std::function<void(std::string_view)> aviso;
  // Calls being answered right now, shared by every copy of this registration.
  std::shared_ptr<std::atomic<int>> en_curso = std::make_shared<std::atomic<int>>(0);
  // The host's stop flag; once set the registration ends. Never null.
  std::shared_ptr<const std::atomic<bool>> parar;
  Tiempos tiempos;
};

// Reports a state only when it differs from the last one reported.
class InformeEstado {
 public:
  explicit InformeEstado(SumideroEstado sumidero) : sumidero_(std::move(sumidero)) {}
  void poner_estado_servidor(EstadoServidor nuevo);

 private:
  SumideroEstado sumidero_;
  std::optional<EstadoServidor> ultimo_;
};

// The body of the thread "tolva-encuentro": reports Conectando, then runs the registration
// loop on the calling thread (its own I/O context, so a blocking pase hook never holds a
// network worker) until the stop flag is set. The caller names and owns the thread.
void registrar_bloqueando(Registro registro);

// The registration loop itself; ends only when the stop flag is set.
boost::asio::awaitable<void> registrar_equipo(Registro registro, InformeEstado& informe);

// The delay before the next attempt: after an "ERROR " reply the rejection delay, after any
// other failure twice the current one up to the cap, after a lost line the first delay.
enum class Desenlace { Rechazo, Fallo, Perdida };
Tiempos::ms siguiente_espera(Tiempos::ms actual, Desenlace desenlace, const Tiempos& tiempos);

}  // namespace encuentro::cliente
