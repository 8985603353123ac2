#pragma once
// The service's local socket: AF_UNIX SOCK_SEQPACKET, so one write is one message and one read
// takes it whole. One request and one reply per connection. The server learns who connected
// from the kernel (SO_PEERCRED); a client trusts only a server that runs as root.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/descriptor.h"

namespace plataforma {

// The largest request the server reads; a longer one gets no reply.
inline constexpr std::size_t MAXIMO_PEDIDO = 16384;

// The connected process as the kernel saw it when it connected.
struct Par {
  pid_t pid = 0;  // 0 when the kernel could not say
  uid_t uid = static_cast<uid_t>(-1);
};

// One client's connection on the server side.
class ConexionTuberia {
 public:
  ConexionTuberia(Descriptor fd, Par par, Descriptor pidfd)
      : fd_(std::move(fd)), par_(par), pidfd_(std::move(pidfd)) {}

  const Par& par() const { return par_; }
  // A pidfd of the very process that connected, where the kernel gives one (SO_PEERPIDFD,
  // Linux 6.5 and later); an empty descriptor elsewhere.
  Descriptor tomar_pidfd() { return std::move(pidfd_); }

  // The request: one message of at most `maximo` bytes. Nothing when the client left or sent
  // nothing within the connection's time limit, or when its message was longer.
  std::optional<std::string> leer(std::size_t maximo = MAXIMO_PEDIDO);
  // One message; false when it could not be sent.
  bool responder(std::string_view respuesta);
  // Whether the client still holds its end.
  bool sigue_conectado() const;

 private:
  Descriptor fd_;
  Par par_;
  Descriptor pidfd_;
};

// Why the socket could not be made: its folder is not a root-only one, or the socket itself
// (another server holds the name, or a system call failed). Both with an errno.
struct FalloEscucha {
  enum class Paso { Carpeta, Socket } paso;
  int error;
};

// The listening socket. Its folder must be root's alone (made 0755 when missing); the socket
// is open to every local user (0666): who may ask what is decided per request.
class EscuchaTuberia {
 public:
  static std::expected<EscuchaTuberia, FalloEscucha> crear(const std::filesystem::path& ruta);

  EscuchaTuberia(EscuchaTuberia&&) noexcept = default;
  EscuchaTuberia& operator=(EscuchaTuberia&&) = delete;
  // Removes the socket file, so clients find no service rather than a silent one.
  ~EscuchaTuberia();

  // Waits for the next client; `espera` bounds each receive and send on its connection. The
  // error is an errno: ECANCELED once `cerrar` was called.
  std::expected<ConexionTuberia, int> aceptar(std::chrono::milliseconds espera);

  // Ends a wait in `aceptar`, now and from then on. Safe from another thread.
  void cerrar();

 private:
  EscuchaTuberia() = default;
  Descriptor cerrojo_;  // flock held while we serve the name; let go last
  Descriptor carpeta_;
  std::string nombre_;
  Descriptor fd_;
  Descriptor despertador_;  // eventfd
};

// A client's failures, so each caller can take its own decision (retry when busy).
enum class FalloConsulta {
  SinServidor,    // no socket, or nobody serves it
  Ocupada,        // the server's queue stayed full for the whole time limit
  ServidorAjeno,  // the socket is served by a process that does not run as root
  SinRespuesta,   // the request could not be sent, or no reply came within the time limit
};

// One request to the service: connects, checks that the server runs as root before anything
// is written, sends `pedido` in one write and reads one reply of at most `maximo` bytes (a
// longer one arrives cut), then closes. `espera` bounds the connect, the write and the read
// each; `espera_conexion`, when given, bounds the connect in its place (a busy server keeps a
// connect waiting until then). The reply comes as UTF-8 text with invalid sequences replaced.
std::expected<std::string, FalloConsulta> consultar(
    const std::filesystem::path& ruta, std::string_view pedido, std::size_t maximo,
    std::chrono::milliseconds espera,
    std::optional<std::chrono::milliseconds> espera_conexion = std::nullopt);

}  // namespace plataforma
