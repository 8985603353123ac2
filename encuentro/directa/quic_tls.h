#pragma once
// What the QUIC endpoint needs of the TLS server settings (private to the direct path).

#include <gnutls/gnutls.h>

#include "encuentro/directa/certificado.h"

namespace encuentro::directa {

struct ConfiguracionServidor {
  gnutls_certificate_credentials_t credenciales = nullptr;

  ConfiguracionServidor() = default;
  ConfiguracionServidor(const ConfiguracionServidor&) = delete;
  ConfiguracionServidor& operator=(const ConfiguracionServidor&) = delete;
  ~ConfiguracionServidor();
};

}  // namespace encuentro::directa
