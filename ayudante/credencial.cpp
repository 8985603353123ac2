#include "ayudante/credencial.h"

#include <sodium.h>

#include "nucleo/anfitrion.h"
#include "nucleo/protocolo.h"
#include "plataforma/credencial.h"

namespace ayudante {

namespace {

std::optional<std::uint8_t> digito_hex(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// A two-character chunk as a byte in base 16: two digits, or "+" and one digit.
std::optional<std::uint8_t> byte_de(char a, char b) {
  auto bajo = digito_hex(b);
  if (!bajo) return std::nullopt;
  if (a == '+') return *bajo;
  auto alto = digito_hex(a);
  if (!alto) return std::nullopt;
  return static_cast<std::uint8_t>(*alto << 4 | *bajo);
}

}  // namespace

std::string_view texto_de_modo(ModoAyudante modo) {
  switch (modo) {
    case ModoAyudante::PorCodigo: return "por código";
    case ModoAyudante::DesatendidoEmpresa: return "con el acceso desatendido de empresa";
    case ModoAyudante::DesatendidoDueno: return "con el acceso desatendido de su dueño";
  }
  return "por código";
}

std::optional<std::string> leer_clave(std::string_view valor) {
  valor = encuentro::recortar_espacios(valor);
  if (valor.empty() || valor.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < valor.size(); i += 2) {
    auto b = byte_de(valor[i], valor[i + 1]);
    if (!b) return std::nullopt;
    bytes.push_back(static_cast<char>(*b));
  }
  if (!nucleo::protocolo::es_utf8(bytes)) return std::nullopt;
  return bytes;
}

DatosCredencial leer_datos(std::string_view texto) {
  DatosCredencial d;
  auto valor = [&](std::string_view clave) { return plataforma::valor_de_entrada(texto, clave); };
  if (auto v = valor("servidor")) d.servidor = std::string(*v);
  if (auto v = valor("identidad")) d.identidad = encuentro::leer_identidad(*v);
  if (auto v = valor("secreto")) d.secreto = nucleo::anfitrion::decodificar_secreto(*v);
  if (auto v = valor("clave")) d.clave = leer_clave(*v);
  if (auto v = valor("credencial")) d.credencial = std::string(*v);
  return d;
}

ModoAyudante elegir_modo(DatosCredencial& d) {
  if (d.secreto && d.credencial) {
    d.clave.reset();
    return ModoAyudante::DesatendidoEmpresa;
  }
  if (d.clave && d.credencial) {
    d.secreto.reset();
    return ModoAyudante::DesatendidoDueno;
  }
  d.secreto.reset();
  d.clave.reset();
  d.credencial.reset();
  return ModoAyudante::PorCodigo;
}

DatosCredencial leer_datos_credencial(const std::optional<std::filesystem::path>& carpeta) {
  auto texto = plataforma::leer_credencial(carpeta);
  if (!texto) return {};
  DatosCredencial d;
  if (nucleo::protocolo::es_utf8(*texto)) d = leer_datos(*texto);
  sodium_memzero(texto->data(), texto->size());
  return d;
}

}  // namespace ayudante
