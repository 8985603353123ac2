#include "encuentro/directa/certificado.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

#include "encuentro/directa/quic_tls.h"

namespace encuentro::directa {

namespace {

// Owners of the GnuTLS objects, freed on every way out.
struct Llave {
  gnutls_x509_privkey_t p = nullptr;
  ~Llave() {
    if (p) gnutls_x509_privkey_deinit(p);
  }
};
struct Crt {
  gnutls_x509_crt_t p = nullptr;
  ~Crt() {
    if (p) gnutls_x509_crt_deinit(p);
  }
};
struct Datos {
  gnutls_datum_t d{nullptr, 0};
  ~Datos() {
    if (d.data) {
      gnutls_memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
  std::vector<std::uint8_t> copia() const { return {d.data, d.data + d.size}; }
};

}  // namespace

Certificado::~Certificado() {
  if (!llave.empty()) gnutls_memset(llave.data(), 0, llave.size());
}

ConfiguracionServidor::~ConfiguracionServidor() {
  if (credenciales) gnutls_certificate_free_credentials(credenciales);
}

std::optional<Certificado> generar_certificado() {
  Llave llave;
  Crt crt;
  if (gnutls_x509_privkey_init(&llave.p) < 0 ||
      gnutls_x509_privkey_generate2(llave.p, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr,
                                    0) < 0)
    return std::nullopt;
  if (gnutls_x509_crt_init(&crt.p) < 0) return std::nullopt;

  // Nobody looks at the subject, serial or validity; they only have to make a valid
  // certificate.
  std::uint8_t serie[16];
  if (gnutls_rnd(GNUTLS_RND_NONCE, serie, sizeof serie) < 0) return std::nullopt;
  serie[0] &= 0x7f;  // a positive serial
  const std::time_t ahora = std::time(nullptr);
  static constexpr char kNombre[] = "tolva";
  if (gnutls_x509_crt_set_version(crt.p, 3) < 0 ||
      gnutls_x509_crt_set_serial(crt.p, serie, sizeof serie) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt.p, GNUTLS_OID_X520_COMMON_NAME, 0, kNombre,
                                    sizeof kNombre - 1) < 0 ||
      gnutls_x509_crt_set_activation_time(crt.p, ahora - 24 * 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt.p, ahora + 365 * 24 * 3600) < 0 ||
      gnutls_x509_crt_set_key(crt.p, llave.p) < 0 ||
      gnutls_x509_crt_set_subject_alt_name(crt.p, GNUTLS_SAN_DNSNAME, kNombre,
                                           sizeof kNombre - 1, GNUTLS_FSAN_SET) < 0 ||
      gnutls_x509_crt_set_key_usage(crt.p, GNUTLS_KEY_DIGITAL_SIGNATURE) < 0 ||
      gnutls_x509_crt_sign2(crt.p, crt.p, llave.p, GNUTLS_DIG_SHA256, 0) < 0)
    return std::nullopt;

  Datos der, pkcs8;
  if (gnutls_x509_crt_export2(crt.p, GNUTLS_X509_FMT_DER, &der.d) < 0 ||
      gnutls_x509_privkey_export2_pkcs8(llave.p, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                        &pkcs8.d) < 0)
    return std::nullopt;

  auto servidor = std::make_shared<ConfiguracionServidor>();
  if (gnutls_certificate_allocate_credentials(&servidor->credenciales) < 0) return std::nullopt;
  // The certificate is the whole chain.
  if (gnutls_certificate_set_x509_key(servidor->credenciales, &crt.p, 1, llave.p) < 0)
    return std::nullopt;

  Certificado c;
  if (gnutls_rnd(GNUTLS_RND_KEY, c.token.data(), c.token.size()) < 0) return std::nullopt;
  c.der = der.copia();
  c.llave = pkcs8.copia();
  c.servidor = std::move(servidor);
  return c;
}

}  // namespace encuentro::directa
