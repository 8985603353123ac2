#pragma once
// What the app core needs of the shell that runs it: events for the page, the start at
// sign-in and the folder of received files. The shell implements it; the calls may come from
// any thread (a command's task, a host thread, the service listener).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app {

class Entorno {
 public:
  virtual ~Entorno() = default;
  // One event for the page ("anfitrion", "servicio", "turno-cerrado") with its JSON payload.
  // Nothing is reported back: an event the page cannot get is dropped.
  virtual void emitir(std::string_view evento, std::string carga) = 0;
  // Turns the start at sign-in ("--al-iniciar") on or off.
  virtual std::expected<void, std::string> inicio_al_entrar(bool activo) = 0;
  // Where this computer's in-process host saves files that viewers send.
  virtual std::filesystem::path carpeta_recibidos() = 0;
};

}  // namespace app
