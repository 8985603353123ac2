#pragma once
// The settings file ajustes.json: this device's identity, the server, the signed-in account,
// the unattended flag and the company. It is read once at start; afterwards Estado holds the
// settings and every change rewrites the whole file from it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/registros.h"
#include "encuentro/ids.h"

namespace app {

// The app's identifier: its configuration folder and its credential-store service.
inline constexpr std::string_view IDENTIFICADOR = "com.tesvar.tolva";
// The server a first start is configured with.
inline constexpr std::string_view SERVIDOR_POR_DEFECTO = "tolva.tesvar.com";

struct Ajustes {
  encuentro::Identidad identidad;
  std::string servidor;  // as the person typed it; may be empty
  std::optional<Cuenta> cuenta;
  bool desatendido = false;
  std::optional<Empresa> empresa;
  bool operator==(const Ajustes&) const = default;
};

// $XDG_CONFIG_HOME/com.tesvar.tolva/ajustes.json, with ~/.config when XDG_CONFIG_HOME is unset
// or not absolute; none when no home folder can be named.
std::optional<std::filesystem::path> ruta_ajustes();

// The file's text, byte for byte: two-space layout, "null" for an absent account, company or
// group, no line feed after the closing brace.
std::string texto_ajustes(const Ajustes& a);

// The strict reader: an object (keys in any order, unknown keys skipped, a known key given
// twice refused) or an array in key order, types exact, nothing after the value, an identity
// that parses. Anything else gives none; the reason is not kept.
std::optional<Ajustes> interpretar_ajustes(std::string_view texto);
std::optional<Ajustes> leer_ajustes(const std::filesystem::path& ruta);

// Writes the whole file through a temporary file in the same folder (flushed, then renamed
// over the old one, mode 0600), creating missing folders first: a write cut short leaves the
// old file. The app does not act on a failure; the text says what failed.
std::expected<void, std::string> escribir_ajustes(const std::filesystem::path& ruta,
                                                  const Ajustes& a);

// A new identity: an ID drawn uniformly from 100000000 to 999999999 and 32 random bytes.
encuentro::Identidad crear_identidad();
// A new identity with the default server and nothing else.
Ajustes ajustes_nuevos();

// The settings a start goes on with.
struct AjustesIniciales {
  Ajustes ajustes;
  bool nuevos = false;  // a first start: fresh identity and default settings
  // Where a file that existed but gave no settings was moved, in the same folder.
  std::optional<std::filesystem::path> apartado;
};

// Reads the file; without valid settings makes new ones and writes them at once. A file that
// exists but cannot be read or parsed is moved aside first (the move is reported on standard
// error): the device ID it holds is how others reach this computer. When it cannot be moved,
// nothing is written over it now.
AjustesIniciales abrir_ajustes(const std::filesystem::path& ruta);

}  // namespace app
