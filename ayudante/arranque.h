#pragma once
// The helper's start-up: the command line, the sharing mode from the machine's configuration,
// the host's configuration, the local-network listener, the two threads, the report to the
// service, and then the main thread parked for the rest of the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ayudante/credencial.h"
#include "ayudante/pase.h"
#include "nucleo/anfitrion.h"

namespace ayudante {

inline constexpr std::string_view VERSION = "0.15.0";

// What the command line says: the argument after the first "--sesion" exactly. `sesion` is
// it as an unsigned 32-bit decimal number (one leading "+" allowed), only for the log;
// `nombre_sesion` is the text itself, the logind session the service started the helper for.
// Every other argument, "--servicio" included, is ignored.
struct LineaDeOrdenes {
  std::optional<std::uint32_t> sesion;
  std::optional<std::string> nombre_sesion;
};
LineaDeOrdenes leer_linea_de_ordenes(std::span<const std::string_view> argumentos);

// "ayudante 0.15.0: arrancó (sesión 7)", or without the session.
std::string linea_de_arranque(std::optional<std::uint32_t> sesion);

// How the helper shares, decided from what the configuration holds.
struct Plan {
  ModoAyudante modo = ModoAyudante::PorCodigo;
  bool por_servidor = false;  // a server and an identity: registers with the rendezvous server
  std::string servidor;       // the server text as configured, when sharing by server
  std::string linea;          // the log line that says so
  // The defaults with identity, server and unattended access set when sharing by server.
  nucleo::anfitrion::Configuracion configuracion;
  std::shared_ptr<ProveedorPase> pase;  // with unattended access
};
Plan planear(DatosCredencial datos, AjustesPase ajustes = {});

// The listener on 0.0.0.0 and `puerto`, non-blocking, and the port it got.
struct Escucha {
  nucleo::anfitrion::Socket socket;
  std::uint16_t puerto = 0;
};
nucleo::Resultado<Escucha> escuchar_en(std::uint16_t puerto);

// The whole program. Returns only when start-up failed (the line is in the log).
int correr_ayudante(std::span<const std::string_view> argumentos);

}  // namespace ayudante
