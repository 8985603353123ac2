/*
 * Turns the hex form of a ticket into its fields and a session key. The text is decoded, its first
 * token checked, its key=value tokens read, and then the device and expiry are judged, so a
 * malformed ticket is reported as such before anything else. The key is computed last, over the
 * exact decoded text. Nothing is kept between calls: the secret, the device's own ID and the time
 * all come from the caller.
 */
#include "nucleo/boleto.h"

#include <chrono>
#include <limits>

#include "encuentro/ids.h"
#include "nucleo/canal.h"
#include "nucleo/hkdf.h"
#include "nucleo/protocolo.h"

namespace nucleo::boleto {

namespace {

// One leading "+" is allowed, but a sign alone or an empty text gives nothing.
std::optional<std::uint64_t> leer_decimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap. With v = 1844674407370955161 a last digit 5
    // still fits the 64-bit maximum, and 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> leer_hex(std::string_view texto) {
  return encuentro::desde_hex(texto);
}

std::string firmar_boleto(std::span<const std::uint8_t> llave, std::string_view texto) {
  const auto mac = hkdf::hmac_sha256(llave, canal::bytes_de(texto));
  return encuentro::a_hex(mac.bytes());
}

ResultadoBoleto validar_boleto(std::optional<std::string_view> hex,
                               std::span<const std::uint8_t> secreto, std::uint64_t propio,
                               std::uint64_t ahora) {
  using Fallo = std::unexpected<ErrorBoleto>;
  if (!hex) return std::nullopt;
  const auto bytes = leer_hex(*hex);
  if (!bytes) return Fallo(ErrorBoleto::Forma);
  const std::string texto(bytes->begin(), bytes->end());
  if (!protocolo::es_utf8(texto)) return Fallo(ErrorBoleto::Forma);

  const auto espacio = texto.find(' ');
  if (espacio == std::string::npos || std::string_view(texto).substr(0, espacio) != CABECERA) {
    return Fallo(ErrorBoleto::Forma);
  }

  // A missing field and an unreadable one are judged alike.
  std::optional<std::uint64_t> anfitrion, cuenta, vence;
  std::optional<std::string> correo;
  std::string_view resto = std::string_view(texto).substr(espacio + 1);
  while (true) {
    const auto fin = resto.find(' ');
    const std::string_view token = resto.substr(0, fin);
    const auto igual = token.find('=');
    // Tokens without "=" and unknown keys are skipped. The split is at the first "=", so a value
    // may contain more of them. Of a repeated key the last one counts, even when it is unreadable
    // and so clears a good earlier value.
    if (igual != std::string_view::npos) {
      const std::string_view clave = token.substr(0, igual);
      const std::string_view valor = token.substr(igual + 1);
      if (clave == "anfitrion") anfitrion = leer_decimal(valor);
      else if (clave == "cuenta") cuenta = leer_decimal(valor);
      else if (clave == "vence") vence = leer_decimal(valor);
      else if (clave == "correo") correo = std::string(valor);
    }
    if (fin == std::string_view::npos) break;
    resto.remove_prefix(fin + 1);
  }

  if (!anfitrion || !cuenta || !correo || !vence) {
    return Fallo(ErrorBoleto::Forma);
  }
  if (*anfitrion != propio) return Fallo(ErrorBoleto::OtroEquipo);
  // The sum stops at the maximum instead of wrapping to a small, long past time. With vence = 1000
  // the limit is 1600: accepted at 1600, refused at 1601.
  const std::uint64_t limite = *vence > std::numeric_limits<std::uint64_t>::max() - PRORROGA
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : *vence + PRORROGA;
  if (limite < ahora) return Fallo(ErrorBoleto::Vencido);

  BoletoAceptado aceptado;
  aceptado.boleto = {*anfitrion, *cuenta, std::move(*correo), *vence};
  // Token order, spacing and unknown fields all enter the key; the letter case of the hex form
  // does not.
  aceptado.llave = firmar_boleto(secreto, texto);
  return aceptado;
}

std::string_view nombre_de(ErrorBoleto e) {
  switch (e) {
    case ErrorBoleto::Forma: return "Forma";
    case ErrorBoleto::OtroEquipo: return "OtroEquipo";
    case ErrorBoleto::Vencido: return "Vencido";
  }
  return "?";
}

std::string depurar(const ResultadoBoleto& r) {
  if (!r) return "sin boleto";
  if (!*r) return std::string(nombre_de(r->error()));
  return "aceptado";
}

std::uint64_t ahora_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace nucleo::boleto
