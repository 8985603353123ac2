// The accepting side's certificate: what the dialing side pins and what GnuTLS can verify.

#include "encuentro/directa/certificado.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <string>

namespace encuentro::directa {
namespace {

struct Crt {
  gnutls_x509_crt_t p = nullptr;
  explicit Crt(const std::vector<std::uint8_t>& der) {
    gnutls_x509_crt_init(&p);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    ok = gnutls_x509_crt_import(p, &d, GNUTLS_X509_FMT_DER) >= 0;
  }
  ~Crt() { gnutls_x509_crt_deinit(p); }
  bool ok = false;
};

TEST(Certificado, SelfSignedP256WithTheOneSanTolva) {
  auto c = generar_certificado();
  ASSERT_TRUE(c);
  ASSERT_NE(c->servidor, nullptr);
  EXPECT_FALSE(c->llave.empty());
  Crt crt(c->der);
  ASSERT_TRUE(crt.ok);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.p, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curva{};
  gnutls_datum_t x{}, y{};
  ASSERT_GE(gnutls_x509_crt_get_pk_ecc_raw(crt.p, &curva, &x, &y), 0);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curva, GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.p), GNUTLS_SIGN_ECDSA_SHA256);

  // Exactly one SAN, the DNS name "tolva".
  char nombre[64];
  size_t largo = sizeof nombre;
  ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.p, 0, nombre, &largo, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(nombre, largo), "tolva");
  largo = sizeof nombre;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.p, 1, nombre, &largo, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  // Self-signed: it verifies against itself.
  unsigned estado = 0;
  ASSERT_GE(gnutls_x509_crt_verify(crt.p, &crt.p, 1, 0, &estado), 0);
  EXPECT_EQ(estado, 0u);

  // The private key belongs to the certificate.
  gnutls_x509_privkey_t llave;
  gnutls_x509_privkey_init(&llave);
  gnutls_datum_t d{c->llave.data(), static_cast<unsigned>(c->llave.size())};
  ASSERT_GE(gnutls_x509_privkey_import_pkcs8(llave, &d, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  unsigned char id_crt[64], id_llave[64];
  size_t n_crt = sizeof id_crt, n_llave = sizeof id_llave;
  ASSERT_GE(gnutls_x509_crt_get_key_id(crt.p, 0, id_crt, &n_crt), 0);
  ASSERT_GE(gnutls_x509_privkey_get_key_id(llave, 0, id_llave, &n_llave), 0);
  gnutls_x509_privkey_deinit(llave);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id_crt), n_crt),
            std::string(reinterpret_cast<char*>(id_llave), n_llave));
}

TEST(Certificado, FreshCertificateAndTokenEveryTime) {
  auto a = generar_certificado();
  auto b = generar_certificado();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->der, b->der);
  EXPECT_NE(a->llave, b->llave);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->token, Token{});
}

}  // namespace
}  // namespace encuentro::directa
