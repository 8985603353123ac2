// The rendezvous server's lines: the reply to each request (OK, EN-LINEA, UNIDOS and the
// CUENTA / ERROR lines), the list of an EN-LINEA reply, and the LLAMADA lines of a registered
// connection. A call line that is taken reads back the same from its own written form.

#include <fmt/format.h>

#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/peticiones.h"
#include "encuentro/cliente/registro.h"
#include "fuzz/comun/comun.h"

using namespace encuentro;
using namespace encuentro::cliente;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view linea(reinterpret_cast<const char*>(datos), largo);

  for (std::string_view palabra : {"OK", "EN-LINEA", "UNIDOS"}) {
    const auto juicio = juzgar_respuesta(linea, palabra);
    if (juicio) {
      fuzz::exigir(linea.starts_with(palabra), "un éxito sin la palabra esperada");
    } else {
      const ErrorEncuentro& error = juicio.error();
      (void)escribir_error_encuentro(error);
      if (error.tipo == ErrorEncuentro::Tipo::Cuenta)
        fuzz::exigir(linea.starts_with("CUENTA "), "Cuenta sin CUENTA");
      if (error.tipo == ErrorEncuentro::Tipo::Rechazado)
        fuzz::exigir(linea.starts_with("ERROR "), "Rechazado sin ERROR");
    }
  }

  if (linea.starts_with("EN-LINEA ")) {
    const std::string_view lista = linea.substr(9);
    const auto ids = leer_ids_en_linea(lista);
    fuzz::exigir(ids.size() <= static_cast<std::size_t>(std::count(lista.begin(), lista.end(), ',')) + 1,
                 "más IDs que piezas");
    for (IdEquipo id : ids)
      fuzz::exigir(lista.find(std::to_string(id)) != std::string_view::npos,
                   "un ID que la lista no trae");
  }

  const bool directo = linea == "UNIDOS DIRECTO";
  fuzz::exigir(directa_de(linea, "servidor.example").has_value() == directo &&
                   directa_de(linea, "127.0.0.1").has_value() == directo,
               "camino directo sin UNIDOS DIRECTO");

  if (const auto llamada = leer_llamada(linea)) {
    fuzz::exigir(linea.starts_with("LLAMADA "), "una llamada sin LLAMADA");
    fuzz::exigir(!llamada->boleto || llamada->desatendido, "un boleto en una llamada atendida");
    std::string escrita = fmt::format("LLAMADA {}", llamada->llamada);
    if (llamada->desatendido) escrita += " desatendido";
    if (llamada->boleto) escrita += " " + *llamada->boleto;
    fuzz::exigir(leer_llamada(escrita) == llamada, "la llamada escrita no se lee igual");
  }
  return 0;
}
