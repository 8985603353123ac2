#pragma once
// What the account commands ask of the hosting side of the app: the in-process host, the
// service's pipe and the sign-in start. The setup gives Estado one implementation; the
// account, company and shift code reaches it only through this interface, so it can change
// hosting without knowing how hosting is done.
//
// Every call runs on its caller's thread (a command's task, the connect flow, the registration
// thread of an in-process host) with no member lock of Estado held, and may block: on the
// service's pipe, or while a host is stopped and another started.

#include <expected>
#include <string>

namespace app {

class Estado;

// How this computer is shared right now, as the status snapshot shows it.
struct Comparticion {
  bool por_servicio = false;  // the service answers this app
  bool compartiendo = false;  // shared now (through the service or in process)
  bool siempre = false;       // the service shares it permanently (unattended access stored there)
  bool operator==(const Comparticion&) const = default;
};

class Hospedaje {
 public:
  virtual ~Hospedaje() = default;

  // Right after unattended access was turned on: sharing picks it up, through the service when
  // it answers (a refusal there is no failure), else by starting the in-process host afresh.
  // The error is the text of a failed host start; what was stored before stays.
  virtual std::expected<void, std::string> volver_a_compartir(Estado& e) = 0;

  // Turns unattended access off: tells the account server, forgets the device credential and
  // secret, the company, the company ticket, the shift, the owner's password and the flag,
  // saves the settings, forgets the account ticket, stops the sign-in start, and restarts a
  // running in-process host without unattended access. The error is the text of a failed
  // restart; every step before it has happened.
  virtual std::expected<void, std::string> apagar_desatendido(Estado& e) = 0;

  // Called by every settings save, once ajustes.json is written: tells the service how this
  // computer is to be shared ("CREDENCIAL ..." or "OLVIDAR") when it answers; else nothing.
  virtual void sincronizar_servicio(Estado& e) = 0;

  // The sharing part of the status snapshot.
  virtual Comparticion comparticion(Estado& e) = 0;

  // The sign-in start registration ("--al-iniciar") on or off; a failure is not reported.
  virtual void iniciar_con_la_sesion(bool activo) = 0;
};

}  // namespace app
