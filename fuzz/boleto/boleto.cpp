// Access tickets as they come with a call. Input: one byte (bit 0: the rest is the ticket text,
// which is sent hex-encoded here in both letter cases; otherwise the rest is the transport
// text as it came), then the rest.
//
// An accepted ticket names this device, has not run out, and its key is the signature of the
// exact text; upper- and lower-case hex of one text are judged alike.

#include <cctype>

#include "encuentro/ids.h"
#include "fuzz/comun/comun.h"
#include "nucleo/boleto.h"

using namespace nucleo::boleto;

namespace {

constexpr std::uint64_t PROPIO = 123456789;
constexpr std::uint64_t AHORA = 1700000000;
constexpr std::uint8_t SECRETO[] = {'s', 'e', 'c', 'r', 'e', 't', 'o'};

void comprobar(const ResultadoBoleto& r, std::string_view hex) {
  fuzz::exigir(r.has_value(), "un boleto dado se tomó por ninguno");
  (void)depurar(r);
  if (!*r) return;
  const BoletoAceptado& a = **r;
  fuzz::exigir(a.boleto.anfitrion == PROPIO, "aceptado para otro equipo");
  fuzz::exigir(a.boleto.vence >= AHORA - PRORROGA, "aceptado vencido");
  const auto texto = leer_hex(hex);
  fuzz::exigir(texto.has_value(), "aceptado sin ser hex");
  fuzz::exigir(texto->size() > CABECERA.size() &&
                   fuzz::como_texto(*texto).substr(0, CABECERA.size()) == CABECERA,
               "aceptado sin la cabecera");
  fuzz::exigir(a.llave == firmar_boleto(SECRETO, fuzz::como_texto(*texto)),
               "la llave no es la firma del texto");
  fuzz::exigir(a.llave.size() == 64 &&
                   a.llave.find_first_not_of("0123456789abcdef") == std::string::npos,
               "la llave no son 64 cifras hex en minúscula");
}

bool mismo(const ResultadoBoleto& a, const ResultadoBoleto& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->has_value() != b->has_value()) return false;
  if (!*a) return a->error() == b->error();
  return (*a)->boleto == (*b)->boleto && (*a)->llave == (*b)->llave;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  fuzz::Entrada e(datos, largo);
  const bool es_texto = e.u8() & 1;
  const auto resto = e.resto();

  if (!es_texto) {
    const std::string hex(fuzz::como_texto(resto));
    comprobar(validar_boleto(hex, SECRETO, PROPIO, AHORA), hex);
    return 0;
  }
  const std::string minusculas = encuentro::a_hex(resto);
  std::string mayusculas = minusculas;
  for (char& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto r = validar_boleto(minusculas, SECRETO, PROPIO, AHORA);
  comprobar(r, minusculas);
  fuzz::exigir(mismo(r, validar_boleto(mayusculas, SECRETO, PROPIO, AHORA)),
               "la caja de las cifras hex cambió el juicio");
  return 0;
}
