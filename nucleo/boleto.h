#pragma once
// Access tickets: what admits a company's technician to one of the company's computers.
// The ticket carries no signature of its own; the host derives the session password from the
// exact ticket text and the company secret, so a forged or altered ticket simply fails the
// handshake.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nucleo::boleto {

// The parsed ticket.
struct Boleto {
  std::uint64_t anfitrion = 0;  // device ID of the computer it admits to
  std::uint64_t cuenta = 0;     // the technician's account number
  std::string correo;           // the technician's e-mail, shown in the host's notices
  std::uint64_t vence = 0;      // expiry, Unix seconds
  bool operator==(const Boleto&) const = default;
};

// Why a ticket is not accepted.
enum class ErrorBoleto {
  Forma,       // not hex, not UTF-8, wrong first token, or a required field missing or invalid
  OtroEquipo,  // names another device
  Vencido,     // expired more than PRORROGA seconds ago
};

// An accepted ticket and the session password derived from it.
struct BoletoAceptado {
  Boleto boleto;
  std::string llave;  // 64 lower-case hex digits
};

// First token of every ticket text.
inline constexpr std::string_view CABECERA = "tolva-boleto/1";
// Seconds a ticket is still honoured after its expiry (clocks of host and server drift).
inline constexpr std::uint64_t PRORROGA = 600;

// Nothing when no ticket came; otherwise the accepted ticket with its key, or why not.
using ResultadoBoleto = std::optional<std::expected<BoletoAceptado, ErrorBoleto>>;

// Checks the hex transport form of a ticket against this device's ID (0 when it has none)
// and the current Unix time; neither logs nor counts.
ResultadoBoleto validar_boleto(std::optional<std::string_view> hex,
                               std::span<const std::uint8_t> secreto, std::uint64_t propio,
                               std::uint64_t ahora);

// Reads hex text (either letter case) into bytes; nothing when the length is odd or a pair is
// not a hex number.
std::optional<std::vector<std::uint8_t>> leer_hex(std::string_view texto);

// HMAC-SHA256 of `texto` keyed with `llave`, as 64 lower-case hex digits.
std::string firmar_boleto(std::span<const std::uint8_t> llave, std::string_view texto);

// A short form for log lines: "sin boleto", "Forma", "OtroEquipo", "Vencido" or "aceptado".
std::string depurar(const ResultadoBoleto& r);
std::string_view nombre_de(ErrorBoleto e);

// The wall clock in whole Unix seconds; a clock before 1970 counts as 0.
std::uint64_t ahora_unix();

}  // namespace nucleo::boleto
