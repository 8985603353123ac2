#pragma once
// What the helper takes from the machine's configuration (credencial.bin, kept by the service)
// and the sharing mode it decides on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encuentro/ids.h"

namespace ayudante {

// Every member is optional; a value that does not read counts as absent. For each key the
// last line decides, also when its value is the one that does not read.
struct DatosCredencial {
  std::optional<std::string> servidor;  // as written after "=", not trimmed
  std::optional<encuentro::Identidad> identidad;
  std::optional<std::vector<std::uint8_t>> secreto;  // the company device secret, 16 bytes or more
  std::optional<std::string> clave;                  // the owner's unattended password
  std::optional<std::string> credencial;             // bearer credential, as written after "="
};

enum class ModoAyudante {
  PorCodigo,           // neither unattended mode applies
  DesatendidoEmpresa,  // a company secret and a credential
  DesatendidoDueno,    // otherwise, the owner's password and a credential
};

// The words of the start-up line: "por código", "con el acceso desatendido de empresa"...
std::string_view texto_de_modo(ModoAyudante modo);

// The password of a "clave" value: hex, two characters a byte (a "+" and one digit also read
// as a byte), white space around it trimmed, that decodes to UTF-8 text. Nothing otherwise.
std::optional<std::string> leer_clave(std::string_view valor);

// The members from the configuration text (already checked to be UTF-8).
DatosCredencial leer_datos(std::string_view texto);

// The mode by which values are present; drops the values the mode does not use.
ModoAyudante elegir_modo(DatosCredencial& datos);

// Reads and unseals credencial.bin in the data folder; every value is absent when there is no
// folder, no file, a file that does not unseal here, or text that is not UTF-8.
DatosCredencial leer_datos_credencial(const std::optional<std::filesystem::path>& carpeta);

}  // namespace ayudante
