#pragma once
// Hosting: the in-process host this app runs when the service does not answer it, unattended
// access on and off, and the commands of the page that share, renew the code, change the
// server and read the service's summary. Each command is a plain function of the shell's
// Entorno, Estado and its arguments; it answers with the JSON text the page gets or fails
// with the Spanish text the page shows. They block (pipe, account server, host threads), so
// the shell runs them as tasks.
//
// Whoever stops or starts a host holds the host slot's lock from taking the old handle out to
// storing the new one, so two commands never run two hosts or bind the port twice.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/acceso.h"
#include "app/anfitrion.h"
#include "app/hospedaje.h"
#include "nucleo/anfitrion.h"

namespace app {

class Entorno;
class Estado;

namespace texto {
inline constexpr std::string_view SERVICIO_NO_CONTESTO =
    "El servicio de Windows no contestó. Vuelve a intentarlo.";
inline constexpr std::string_view CLAVE_CORTA = "La clave tiene que tener 8 caracteres o más.";
}  // namespace texto

// The shortest unattended password, counted in characters.
inline constexpr std::size_t CLAVE_MINIMA = 8;
// Characters (code points) of a UTF-8 text.
std::size_t contar_caracteres(std::string_view t);

// The JSON text of a command's reply, or the text it fails with.
using ResultadoComando = std::expected<std::string, std::string>;

// The in-process host's event hook: each notice becomes the page event "anfitrion".
std::function<void(const nucleo::anfitrion::EventoAnfitrion&)> avisar_anfitrion(Entorno& app);

// Builds and starts a host from what Estado holds now: this device's identity, the configured
// server (registration on "tolva-encuentro" when there is one), the shared code cell and,
// with unattended access on, the company secret (fetched once from the account server when
// the store lacks it) or the owner's password; the local-network listener on 0.0.0.0:47800
// with its accept thread "tolva-red-local". Missing unattended data is no failure: the host
// then admits by code only. Fails with describir_error's text at the listener or a thread.
// The caller stores the handle in the slot.
std::expected<ManejoAnfitrion, std::string> iniciar_anfitrion(Entorno& app, Estado& e);

// Unattended access off, every step whatever the one before gave: the account server told
// (outcome ignored), the device entries deleted, company, company ticket and shift forgotten,
// the owner's password deleted, the flag cleared, the settings saved, the account ticket
// forgotten, the sign-in start off, and a running in-process host restarted without it. The
// only error is the text of that restart.
std::expected<void, std::string> apagar_desatendido(Entorno& app, Estado& e);

// Right after unattended access was turned on: through the service when it answers ("ok" to
// COMPARTIR sets the share flag; a refusal is no failure), else the in-process host started
// afresh (also when none ran). The error is the text of a failed start.
std::expected<void, std::string> volver_a_compartir(Entorno& app, Estado& e);

// The sharing part of the status snapshot. With the service answering, `siempre` holds when
// the unattended lines exist and the service did not refuse the last credential text, and
// `compartiendo` is `siempre` or the share request; without it `siempre` is false and
// `compartiendo` says whether an in-process host runs. It never waits for a host start or
// stop in progress (the snapshot runs on the main thread), and the pipe probe is bounded.
Comparticion comparticion(Estado& e);

// The hosting side the account commands reach through Estado, on these functions.
class HospedajeApp : public Hospedaje {
 public:
  explicit HospedajeApp(Entorno& entorno) : entorno_(entorno) {}
  std::expected<void, std::string> volver_a_compartir(Estado& e) override;
  std::expected<void, std::string> apagar_desatendido(Estado& e) override;
  void sincronizar_servicio(Estado& e) override;
  Comparticion comparticion(Estado& e) override;
  void iniciar_con_la_sesion(bool activo) override;

 private:
  Entorno& entorno_;
};

// ---- commands

// Through the service: "RENOVAR", and "" for the page (the helper draws the code). Else a new
// code in the shared cell, which the page gets.
ResultadoComando renovar_codigo(Estado& e);
// Stores the trimmed server; a text holding a line break or another control character is
// refused. A change of account-server base forgets the account and both cached tickets. The
// settings are saved and a running in-process host restarted on the new server.
ResultadoComando guardar_servidor(Entorno& app, Estado& e, std::string_view servidor);
// Sharing on or off: through the service when it answers (credential, then COMPARTIR; PARAR
// to stop), else the in-process host.
ResultadoComando compartir(Entorno& app, Estado& e, bool activo);
// The service's summary (ResumenServicio), or null.
ResultadoComando servicio_estado(Estado& e);
// Personal unattended access with the owner's password (8 characters or more).
ResultadoComando activar_desatendido(Entorno& app, Estado& e, const std::string& clave);
ResultadoComando desactivar_desatendido(Entorno& app, Estado& e);

}  // namespace app
