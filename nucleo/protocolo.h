#pragma once
// The session messages a host and a viewer exchange, and their byte encoding. One encoded
// message is the payload of one channel frame; the channel seals and opens payloads.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nucleo/error.h"

namespace nucleo::protocolo {

using Bytes = std::vector<std::uint8_t>;

// The handshake version both sides must speak.
inline constexpr std::uint16_t VERSION = 4;

enum class BotonRaton : std::uint8_t { Izquierdo = 0, Medio = 1, Derecho = 2 };
enum class MotivoBloqueo : std::uint8_t { Ninguno = 0, Administrador = 1, Protegida = 2 };

// Bits of `codecs` (Hola) and values of `codec` (Bienvenida).
namespace codec {
inline constexpr std::uint8_t JPEG = 1;
inline constexpr std::uint8_t H264 = 2;
}  // namespace codec

// Bits of `capacidades` in Hola and Bienvenida.
namespace capacidad {
inline constexpr std::uint8_t ARCHIVOS = 1;
inline constexpr std::uint8_t BLOQUEO = 2;
inline constexpr std::uint8_t CTRL_ALT_SUPR = 4;
inline constexpr std::uint8_t PORTAPAPELES = 8;
}  // namespace capacidad

// Values of `sistema` in Hola.
namespace sistema {
inline constexpr std::uint8_t DESCONOCIDO = 0;
inline constexpr std::uint8_t MAC = 1;  // Meta and Control are swapped on the host
inline constexpr std::uint8_t WINDOWS = 2;
}  // namespace sistema

struct Apreton {
  std::uint16_t version = VERSION;
  Bytes parte;
  bool operator==(const Apreton&) const = default;
};
struct Hola {
  std::string nombre;
  std::uint8_t codecs = 0;
  std::uint8_t sistema = 0;
  std::uint8_t capacidades = 0;
  bool operator==(const Hola&) const = default;
};
struct Bienvenida {
  std::string nombre;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  std::uint8_t codec = 0;
  std::uint8_t capacidades = 0;
  bool operator==(const Bienvenida&) const = default;
};
struct Rechazo {
  std::string motivo;
  bool operator==(const Rechazo&) const = default;
};
struct Cuadro {
  Bytes jpeg;
  bool operator==(const Cuadro&) const = default;
};
struct Video {
  bool clave = false;
  Bytes datos;  // one H.264 access unit, Annex B
  bool operator==(const Video&) const = default;
};
struct PedirClave {
  bool operator==(const PedirClave&) const = default;
};
struct Listo {
  bool operator==(const Listo&) const = default;
};
struct Raton {
  float x = 0;
  float y = 0;
  // Bit for bit, so NaN positions compare equal to themselves.
  bool operator==(const Raton& o) const;
};
struct Boton {
  BotonRaton boton = BotonRaton::Izquierdo;
  bool presionado = false;
  bool operator==(const Boton&) const = default;
};
struct Rueda {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const Rueda&) const = default;
};
struct Tecla {
  std::string codigo;  // a key name such as "KeyA" or "ControlLeft"
  bool presionado = false;
  bool operator==(const Tecla&) const = default;
};
struct Adios {
  bool operator==(const Adios&) const = default;
};
struct Archivo {
  std::uint32_t id = 0;
  std::string nombre;
  std::uint64_t tamano = 0;
  bool operator==(const Archivo&) const = default;
};
struct Trozo {
  std::uint32_t id = 0;
  Bytes datos;
  bool operator==(const Trozo&) const = default;
};
struct TrozoListo {
  std::uint32_t id = 0;
  bool operator==(const TrozoListo&) const = default;
};
struct ArchivoFin {
  std::uint32_t id = 0;
  std::string error;  // empty means success
  bool operator==(const ArchivoFin&) const = default;
};
struct PedirCarpeta {
  std::string ruta;
  bool operator==(const PedirCarpeta&) const = default;
};
struct EntradaCarpeta {
  std::string nombre;
  bool carpeta = false;
  std::uint64_t tamano = 0;
  bool operator==(const EntradaCarpeta&) const = default;
};
struct Carpeta {
  std::string ruta;
  std::string padre;
  std::vector<EntradaCarpeta> entradas;
  std::string error;  // on the wire it comes before the entries
  bool operator==(const Carpeta&) const = default;
};
struct PedirArchivo {
  std::uint32_t id = 0;
  std::string ruta;
  bool operator==(const PedirArchivo&) const = default;
};
struct Bloqueo {
  MotivoBloqueo motivo = MotivoBloqueo::Ninguno;
  bool operator==(const Bloqueo&) const = default;
};
struct CtrlAltSupr {
  bool operator==(const CtrlAltSupr&) const = default;
};
struct Portapapeles {
  std::string texto;  // UTF-8
  bool operator==(const Portapapeles&) const = default;
};

using Mensaje = std::variant<Apreton, Hola, Bienvenida, Rechazo, Cuadro, Video, PedirClave, Listo,
                             Raton, Boton, Rueda, Tecla, Adios, Archivo, Trozo, TrozoListo,
                             ArchivoFin, PedirCarpeta, Carpeta, PedirArchivo, Bloqueo,
                             CtrlAltSupr, Portapapeles>;

// Largest str / bytes16 field and largest number of folder entries.
inline constexpr std::size_t LARGO_MAXIMO_TEXTO = 65535;
inline constexpr std::size_t ENTRADAS_MAXIMAS = 65535;

// The wire tag of a message.
std::uint8_t etiqueta(const Mensaje& m);

// Whether a message can be encoded: every text, byte field and entry list within what its u16
// length can say. The failure (Protocolo) is the one codificar_mensaje would give.
Resultado<void> comprobar_codificable(const Mensaje& m);

// Encodes a message. Fails (Protocolo) only when a text, byte field or entry list is beyond
// the limits of the encoding; such a message is never written.
Resultado<Bytes> codificar_mensaje(const Mensaje& m);

// Appends the encoding of `m` to `salida`; what codificar_mensaje does, for callers that
// build a frame around the message in one buffer.
Resultado<void> codificar_en(Bytes& salida, const Mensaje& m);

// Appends a str or bytes16 field: u16 length, then the bytes.
void escribir_texto(Bytes& salida, std::string_view bytes);

// Decodes one payload, taking its buffer: bulk fields keep it instead of copying.
Resultado<Mensaje> decodificar_mensaje(Bytes payload);

// Decodes a payload that stays its owner's: a bulk field gets its own copy of its bytes.
Resultado<Mensaje> decodificar_prestado(std::span<const std::uint8_t> payload);

// A short text of the message for log lines. Byte fields show their length and at most
// their first 16 bytes, and long texts are cut, so a peer cannot flood a log line.
std::string depurar(const Mensaje& m);

// The name of a message's variant, for log lines.
std::string_view nombre_de(const Mensaje& m);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool es_utf8(std::string_view texto);

}  // namespace nucleo::protocolo
