#include "encuentro/ids.h"

#include <fmt/format.h>

namespace encuentro {

namespace {

// One UTF-8 code point starting at `i`; a malformed byte counts as itself (never white space).
char32_t leer_utf8(std::string_view t, std::size_t i, std::size_t& largo) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  auto sigue = [&](std::size_t k) {
    return i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80;
  };
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(t[i + k] & 0x3F); };
  if (b0 < 0x80) {
    largo = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && sigue(1)) {
    largo = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if ((b0 & 0xF0) == 0xE0 && sigue(1) && sigue(2)) {
    largo = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b0 & 0xF8) == 0xF0 && sigue(1) && sigue(2) && sigue(3)) {
    largo = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  largo = 1;
  return 0xFFFD;
}

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool es_espacio(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view recortar_espacios(std::string_view texto) {
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t largo = 1;
    if (!es_espacio(leer_utf8(texto, inicio, largo))) break;
    inicio += largo;
  }
  // The end of the last non-space character.
  std::size_t fin = inicio;
  for (std::size_t i = inicio; i < texto.size();) {
    std::size_t largo = 1;
    const bool espacio = es_espacio(leer_utf8(texto, i, largo));
    i += largo;
    if (!espacio) fin = i;
  }
  return texto.substr(inicio, fin - inicio);
}

std::optional<IdEquipo> leer_id(std::string_view texto) {
  std::string digitos;
  for (std::size_t i = 0; i < texto.size();) {
    std::size_t largo = 1;
    const char32_t c = leer_utf8(texto, i, largo);
    if (!es_espacio(c)) digitos.append(texto.substr(i, largo));
    i += largo;
  }
  if (digitos.size() != 9 || digitos[0] == '0') return std::nullopt;
  IdEquipo valor = 0;
  for (char c : digitos) {
    if (c < '0' || c > '9') return std::nullopt;
    valor = valor * 10 + static_cast<IdEquipo>(c - '0');
  }
  return valor;
}

std::string mostrar_id(IdEquipo id) {
  const std::string digitos = std::to_string(id);
  std::string salida;
  for (std::size_t i = 0; i < digitos.size(); i += 3) {
    if (i > 0) salida += ' ';
    salida += digitos.substr(i, 3);
  }
  return salida;
}

std::optional<std::vector<std::uint8_t>> desde_hex(std::string_view texto) {
  if (texto.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(texto.size() / 2);
  for (std::size_t i = 0; i < texto.size(); i += 2) {
    const int alto = valor_hex(texto[i]);
    const int bajo = valor_hex(texto[i + 1]);
    if (alto < 0 || bajo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(alto * 16 + bajo));
  }
  return bytes;
}

std::string a_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITOS[] = "0123456789abcdef";
  std::string salida;
  salida.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    salida += DIGITOS[b >> 4];
    salida += DIGITOS[b & 0x0F];
  }
  return salida;
}

std::optional<Clave> leer_clave_hex(std::string_view texto) {
  auto bytes = desde_hex(texto);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Clave clave;
  std::copy(bytes->begin(), bytes->end(), clave.begin());
  return clave;
}

std::string escribir_identidad(const Identidad& identidad) {
  return fmt::format("{} {}", identidad.id, a_hex(identidad.clave));
}

std::optional<Identidad> leer_identidad(std::string_view texto) {
  texto = recortar_espacios(texto);
  const auto espacio = texto.find(' ');
  if (espacio == std::string_view::npos) return std::nullopt;
  auto id = leer_id(texto.substr(0, espacio));
  auto clave = leer_clave_hex(texto.substr(espacio + 1));
  if (!id || !clave) return std::nullopt;
  return Identidad{*clave, *id};
}

}  // namespace encuentro
