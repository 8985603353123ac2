#pragma once
// The accepting side's credentials for one direct attempt: a fresh self-signed certificate
// (published in the CANDIDATOS line and pinned by the peer), its private key, the token the
// dialing side must prove itself with, and the TLS server settings built from them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace encuentro::directa {

// The 16 random bytes the dialing side writes first on the stream.
using Token = std::array<std::uint8_t, 16>;

// TLS server settings of the accepting side: the certificate as the whole chain, its key,
// ALPN "tolva/1", no client certificate. Opaque; the QUIC endpoint uses it.
struct ConfiguracionServidor;

struct Certificado {
  // DER bytes of the self-signed certificate (ECDSA P-256, SHA-256, only SAN "tolva").
  std::vector<std::uint8_t> der;
  // The private key as PKCS#8 DER. Never leaves the process; wiped when dropped.
  std::vector<std::uint8_t> llave;
  Token token{};
  // Never null in a certificate that generar_certificado gave.
  std::shared_ptr<const ConfiguracionServidor> servidor;

  Certificado() = default;
  Certificado(Certificado&&) noexcept = default;
  Certificado& operator=(Certificado&&) noexcept = default;
  Certificado(const Certificado&) = delete;
  Certificado& operator=(const Certificado&) = delete;
  ~Certificado();
};

// Makes a new key pair, certificate, token and server settings. Nothing on failure (the
// attempt then goes on without a llave).
std::optional<Certificado> generar_certificado();

}  // namespace encuentro::directa
