#pragma once
// The access tickets ("pases") with which the helper's registration shows the rendezvous
// server that this computer's unattended access is granted: asked of the account server with
// the machine's bearer credential, and kept until 60 s before they expire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "encuentro/cliente/registro.h"

namespace ayudante {

// Seconds before its expiry from which a kept ticket is asked for again.
inline constexpr std::uint64_t MARGEN_PASE = 60;

struct AjustesPase {
  // Unix seconds now; empty: the system clock.
  std::function<std::uint64_t()> reloj;
  // The whole request, redirects included.
  std::chrono::milliseconds limite{15000};
  // Tests only: a CA file trusted in place of the system's roots.
  std::string ca_de_pruebas;
};

class ProveedorPase {
 public:
  // `servidor` as configured; a server reached over ws:// has no account server, and then no
  // ticket is ever asked for.
  ProveedorPase(const std::string& servidor, std::string credencial, AjustesPase ajustes = {});

  // The ticket: the kept one while it has more than 60 s left, else a new one. Nothing when
  // there is no account server, the request failed (logged) or its reply does not read.
  // Callers wait for one another, so one request at most is under way.
  std::optional<std::string> pedir_pase();

  const std::optional<std::string>& base() const { return base_; }

 private:
  struct Guardado {
    std::string pase;
    std::uint64_t vence = 0;
  };
  std::string credencial_;
  std::optional<std::string> base_;
  AjustesPase ajustes_;
  std::mutex m_;
  std::optional<Guardado> guardado_;
};

// The provider as the registration takes it, sharing `p`.
encuentro::cliente::ProveedorPase crear_proveedor_pase(std::shared_ptr<ProveedorPase> p);

}  // namespace ayudante
