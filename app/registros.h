#pragma once
// The app's own records: the signed-in account, the company of an enrolled computer and an
// open technician shift. They live in Estado, the first two also in ajustes.json, and all
// three reach the page in the status snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nucleo/visor.h"

namespace app {

// How this app names its system to the account server and to the page.
inline constexpr std::string_view SISTEMA = "windows";

// The signed-in account as the server describes it.
struct Cuenta {
  std::string correo;
  bool operator==(const Cuenta&) const = default;
};

// The company this computer is enrolled in; `grupo` is a group within it.
struct Empresa {
  std::string nombre;
  std::optional<std::string> grupo;
  bool operator==(const Empresa&) const = default;
};

// A cached access ticket and its expiry in Unix seconds.
using PaseGuardado = nucleo::visor::PaseGuardado;

// What the page is shown of an open shift.
struct Tecnico {
  std::string correo;
  std::string rol;      // empty when the server gave none
  std::string empresa;  // the company's name as the server gave it
  std::uint64_t vence = 0;  // Unix seconds; 0 when the server gave none
  bool operator==(const Tecnico&) const = default;
};

// An open technician shift; it lives only in Estado, so it ends with the app at the latest.
struct Turno {
  std::string token;  // sent as "X-Turno"
  Tecnico tecnico;
  std::optional<PaseGuardado> pase;  // the shift's own ticket cache
};

}  // namespace app
