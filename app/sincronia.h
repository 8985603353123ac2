#pragma once
// The settings save and the machine configuration the service keeps for this computer: which
// server the helper registers with, under which identity and, with unattended access on,
// the secret or password and the credential it needs. The app sends it once at start and
// after every change of its settings; the service stores it sealed and starts its helper
// from it.

#include <optional>
#include <string>
#include <string_view>

namespace app {

class Estado;

namespace texto {
inline constexpr std::string_view SERVIDOR_CON_CONTROL =
    "La dirección del servidor no puede tener saltos de línea ni otros caracteres de control.";
}  // namespace texto

// A C0 control character, DEL, or a C1 control character (U+0080 to U+009F) in `t`: what
// would break a line-based text apart.
bool tiene_control(std::string_view t);

// What the credential text is made of, as Estado and the store give it.
struct DatosCredencial {
  std::optional<std::string> servidor;  // trimmed; none when nothing is left
  std::string identidad;                // the identity's text form
  bool desatendido = false;
  bool empresa = false;                 // a company device
  std::optional<std::string> secreto;            // company: "secreto:<base>", as stored
  std::optional<std::string> credencial_equipo;  // company: "equipo:<base>"
  std::optional<std::string> clave;              // personal: "desatendido"
  std::optional<std::string> credencial_cuenta;  // personal: the entry named by the base
};

// The unattended lines, each after a LF: "secreto={}\ncredencial={}" for a company device,
// "clave={hex of the password's UTF-8}\ncredencial={}" for a personal one; none while
// unattended access is off, when a piece is missing, or when a piece holds a control
// character (it would add lines of its own).
std::optional<std::string> parte_secreta(const DatosCredencial& d);

// The request for the service: "CREDENCIAL servidor={}\nidentidad={}" with the unattended
// part when there is one, or "OLVIDAR" without a server. None for a server text holding a
// control character: nothing is sent then.
std::optional<std::string> pedido_credencial(const DatosCredencial& d);

// The pieces as this computer has them now. The store is read only for what the unattended
// part needs: with unattended access on and an API base.
DatosCredencial datos_credencial(Estado& e);
std::optional<std::string> parte_secreta(Estado& e);

// Sends the service this computer's configuration, when it answers this app; an "error"
// reply is kept in Estado.credencial_rechazada, so the snapshot does not claim the service
// shares permanently on what it did not store. Every settings save ends with it.
void sincronizar_servicio(Estado& e);

// The body of the start-up thread: the configuration sent once, when the service answers.
void sincronizar_al_iniciar(Estado& e);

}  // namespace app
