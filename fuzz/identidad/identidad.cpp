// Device IDs and identity texts: a typed or stored text either gives nothing or a value whose
// own text form reads back to the same value.

#include <cctype>

#include "encuentro/ids.h"
#include "fuzz/comun/comun.h"

using namespace encuentro;

// Passes the same untouched bytes to the ID, trimming, hex and identity readers in turn; a reader
// that gives nothing skips its round-trip checks, and the later ones still run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), largo);

  if (const auto id = leer_id(texto)) {
    fuzz::exigir(*id >= ID_MINIMO && *id <= ID_MAXIMO, "un ID fuera de nueve cifras");
    // Both sides are optionals, so a failed second read also counts as a mismatch.
    fuzz::exigir(leer_id(mostrar_id(*id)) == id, "el ID mostrado no se lee igual");
    fuzz::exigir(leer_id(std::to_string(*id)) == id, "el ID en decimal no se lee igual");
  }

  const auto recortado = recortar_espacios(texto);
  // The trimmed text must be a view into the input's own buffer, even when nothing is left.
  fuzz::exigir(recortado.data() >= texto.data() &&
                   recortado.data() + recortado.size() <= texto.data() + texto.size(),
               "el recorte salió del texto");
  fuzz::exigir(recortar_espacios(recortado) == recortado, "recortar dos veces recorta más");

  if (const auto bytes = desde_hex(texto)) {
    std::string minusculas(texto);
    // Upper-case input such as "AB" must come back as "ab"; the unsigned cast keeps bytes above
    // 0x7F from reaching tolower as negative values.
    for (char& c : minusculas) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fuzz::exigir(a_hex(*bytes) == minusculas, "el hex no vuelve a su texto");
    // Holds both ways: 64 digits must give a key, 62 must not.
    fuzz::exigir(leer_clave_hex(texto).has_value() == (bytes->size() == 32),
                 "una clave que no son 32 bytes");
  } else {
    fuzz::exigir(!leer_clave_hex(texto), "una clave que no es hex");
  }

  if (const auto identidad = leer_identidad(texto)) {
    const std::string escrita = escribir_identidad(*identidad);
    fuzz::exigir(escrita.size() == 9 + 1 + 64, "la identidad escrita no tiene su forma");
    fuzz::exigir(leer_identidad(escrita) == identidad, "la identidad escrita no se lee igual");
  }
  return 0;
}
