// The peer's CANDIDATOS line and the certificate it carries. A line that is taken names only
// addresses a probe may go to, within the limits, reads back the same from its own written
// form, and a certificate that the dialing side accepts to pin is kept byte for byte.

#include "encuentro/directa/candidatos.h"
#include "encuentro/directa/quic.h"
#include "fuzz/comun/comun.h"

using namespace encuentro::directa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view linea(reinterpret_cast<const char*>(datos), largo);
  const auto c = leer_candidatos(linea);
  if (!c) return 0;

  fuzz::exigir(c->direcciones.size() <= MAXIMO_DIRECCIONES, "demasiadas direcciones");
  for (const auto& d : c->direcciones) {
    const auto ip = d.address();
    fuzz::exigir(!ip.is_unspecified() && !ip.is_multicast() &&
                     !(ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()),
                 "una dirección adonde no va ninguna sonda");
  }
  fuzz::exigir(leer_candidatos(linea_candidatos(*c)) == c, "la línea escrita no se lee igual");

  if (c->llave) {
    const auto& certificado = c->llave->certificado;
    fuzz::exigir(certificado.size() <= MAXIMO_CERTIFICADO, "un certificado sobre el límite");
    if (const auto cliente = configuracion_cliente(certificado))
      fuzz::exigir(cliente->certificado == certificado, "el certificado fijado no es el recibido");
  }
  return 0;
}
