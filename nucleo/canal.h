#pragma once
// The framed connection of a session over one connected TCP socket, sealed with
// ChaCha20-Poly1305 once the SPAKE2 handshake has given both sides their keys.
//
// Frame: u32 big-endian largo (payload + 1), one class byte (0 plain, 1 sealed), payload.
// A sealed payload is the ciphertext of the encoded message followed by its 16-byte tag;
// the nonce is 4 zero bytes and the direction's counter as a big-endian u64.
//
// A Canal has two halves used independently: the writer (which the host shares between its
// threads behind a mutex, one message per lock) and the reader (one thread). Each half owns
// its own duplicate of the socket; the creator keeps the original to shut the connection
// down, which wakes a reader blocked in another thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nucleo/error.h"
#include "nucleo/protocolo.h"
#include "nucleo/secreto.h"

namespace nucleo::canal {

using protocolo::Bytes;
using protocolo::Mensaje;

// Limits of `largo`: a payload of at least one byte and at most 16 MiB - 1.
inline constexpr std::uint32_t LARGO_MINIMO = 2;
inline constexpr std::uint32_t LARGO_MAXIMO = 16777216;
inline constexpr std::size_t CABECERA_TRAMA = 5;
inline constexpr std::size_t LARGO_SELLO = 16;
inline constexpr std::size_t BUFER_LECTURA = 524288;
// The most a frame's payload takes before its bytes have arrived; it then grows with them.
inline constexpr std::size_t PRIMER_TRAMO = 262144;

inline constexpr std::uint8_t CLASE_PLANA = 0;
inline constexpr std::uint8_t CLASE_SELLADA = 1;

// The refusal both sides use when the other speaks another handshake version.
inline constexpr std::string_view TEXTO_VERSIONES_DISTINTAS =
    "Los dos equipos tienen versiones distintas de Brena Tolva: actualízalos.";

// One frame as it travels.
struct Trama {
  std::uint8_t clase = CLASE_PLANA;
  Bytes payload;
};

// The bytes of a frame on the wire.
Bytes codificar_trama(const Trama& t);

// The two session keys, one per direction.
struct Llaves {
  secreto::Llave visor_a_anfitrion;
  secreto::Llave anfitrion_a_visor;
};

// HKDF-SHA256 of the SPAKE2 shared key with the fixed salt and info labels.
Llaves derivar_llaves(const secreto::Llave& clave_spake2);

// The 12-byte nonce of one message counter.
std::array<std::uint8_t, 12> nonce_de(std::uint64_t contador);

struct Canal;

// Which end of the session this side is.
enum class Papel { Visor, Anfitrion };

class Escritor {
 public:
  Escritor(Escritor&& o) noexcept;
  Escritor& operator=(Escritor&& o) noexcept;
  Escritor(const Escritor&) = delete;
  Escritor& operator=(const Escritor&) = delete;
  ~Escritor();  // closes its handle; the key is wiped with the object

  bool sellado() const { return sellado_; }
  std::uint64_t contador() const { return contador_; }
  int descriptor() const { return fd_; }

  // From now on every message but Rechazo is sealed with `llave`; the counter restarts.
  void sellar(const secreto::Llave& llave);

 private:
  friend Resultado<Canal> crear_canal(int socket);
  friend Resultado<void> enviar_mensaje(Escritor& e, const Mensaje& m);
  explicit Escritor(int fd) : fd_(fd) {}

  int fd_ = -1;
  bool sellado_ = false;
  secreto::Llave llave_;
  std::uint64_t contador_ = 0;
  // The frame is built and sealed here, in place; the memory serves the next message too.
  Bytes trama_;
};

class Lector {
 public:
  Lector(Lector&& o) noexcept;
  Lector& operator=(Lector&& o) noexcept;
  Lector(const Lector&) = delete;
  Lector& operator=(const Lector&) = delete;
  ~Lector();

  bool sellado() const { return sellado_; }
  std::uint64_t contador() const { return contador_; }
  int descriptor() const { return fd_; }

  void sellar(const secreto::Llave& llave);

  // A receive time-out on this half's handle; nothing removes it. A read that runs out of
  // time fails as Red.
  Resultado<void> poner_espera(std::optional<std::chrono::milliseconds> espera);

 private:
  friend Resultado<Canal> crear_canal(int socket);
  friend Resultado<Mensaje> recibir_mensaje(Lector& l);
  explicit Lector(int fd);
  Resultado<void> leer_exacto(std::uint8_t* destino, std::size_t largo);

  int fd_ = -1;
  bool sellado_ = false;
  secreto::Llave llave_;
  std::uint64_t contador_ = 0;
  std::unique_ptr<std::uint8_t[]> bufer_;
  std::size_t inicio_ = 0;
  std::size_t fin_ = 0;
  // The payload of the frame being read, opened in place; kept for the next frame. Bulk
  // fields get their own copy of its bytes.
  std::unique_ptr<std::uint8_t[]> trama_;
  std::size_t capacidad_trama_ = 0;
};

struct Canal {
  Escritor escritor;
  Lector lector;
};

// Two duplicates of `socket` (which stays the caller's), unsealed. Red when a handle cannot
// be duplicated.
Resultado<Canal> crear_canal(int socket);

// Seals both halves for one end of the session: it sends with its own direction's key and
// receives with the other's.
void sellar(Canal& c, const Llaves& llaves, Papel papel);

// Sends one message as one frame. Rechazo always goes plain. Red on a write failure;
// Protocolo when the message cannot be encoded or does not fit in a frame (nothing written).
Resultado<void> enviar_mensaje(Escritor& e, const Mensaje& m);

// The next message.
Resultado<Mensaje> recibir_mensaje(Lector& l);

// Opens a sealed payload in place with the receive key and counter. The counter advances
// first, so it moves on even when opening fails (LlaveDistinta).
Resultado<Bytes> abrir_sellado(const secreto::Llave& llave, std::uint64_t& contador,
                               Bytes sellado);

// A receive time-out on a socket (nothing: none).
Resultado<void> poner_espera_lectura(int socket, std::optional<std::chrono::milliseconds> espera);

// Shuts both directions of the connection down, waking any reader blocked on it.
void apagar(int socket);

// The handshake as each end runs it on a fresh Canal, ending sealed.
//
// Viewer: sends its Apreton, reads the host's: an Apreton of another version or a Rechazo
// give Rechazado, anything else Protocolo "se esperaba el apretón: {}", a message SPAKE2
// cannot finish with Protocolo "apretón inválido".
Resultado<void> negociar_como_visor(Canal& c, std::span<const std::uint8_t> clave);
// Host: reads the viewer's Apreton (anything else: Protocolo "se esperaba el apretón: {}";
// another version: a plain Rechazo and Rechazado), answers with its own and finishes
// (Protocolo "apretón inválido" when the viewer's message is not 33 bytes of side A with a
// valid element).
Resultado<void> negociar_como_anfitrion(Canal& c, std::span<const std::uint8_t> clave);

inline std::span<const std::uint8_t> bytes_de(std::string_view texto) {
  return {reinterpret_cast<const std::uint8_t*>(texto.data()), texto.size()};
}

}  // namespace nucleo::canal
