#pragma once
// The machine's sharing configuration, credencial.bin: a text of "key=value" lines kept sealed
// in the service's data folder. Only root reads it: the file is 0600 and sealed with a key of
// this machine (a root-only file made on first use beside it), with the machine id bound in,
// so a copy taken to another machine, or made under another key, reads as nothing.
//
// The service writes and deletes it; the helper only reads it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plataforma {

inline constexpr const char* ARCHIVO_CREDENCIAL = "credencial.bin";
inline constexpr const char* ARCHIVO_CLAVE_MAQUINA = "clave-maquina.bin";

// The unsealed content, or nothing: no folder, a folder that is not root's alone, no file, a
// file that cannot be read, or content that does not unseal here.
std::optional<std::string> leer_credencial(const std::optional<std::filesystem::path>& carpeta);

// Seals the content and replaces the file through a temporary one, so a failure leaves the
// previous file as it was. The folder is made when missing. The error is an errno value
// (ENOENT when there is no folder at all).
std::expected<void, int> guardar_credencial(const std::optional<std::filesystem::path>& carpeta,
                                            std::string_view contenido);

// Deletes the file; failures are not reported.
void borrar_credencial(const std::optional<std::filesystem::path>& carpeta);

// The reading rules of the text: lines split at LF, one CR before the LF dropped; a line's key
// is what stands before its first "=", compared exactly; lines without "=" do not count.
bool tiene_entrada(std::string_view texto, std::string_view clave);
// The value of the last line with that key.
std::optional<std::string_view> valor_de_entrada(std::string_view texto, std::string_view clave);

}  // namespace plataforma
