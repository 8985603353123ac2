#pragma once
// The helper's client of the service's local socket: one request, one reply of at most 64
// bytes, or nothing. It talks only to a server that runs as root.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ayudante {

inline constexpr std::size_t MAXIMO_RESPUESTA = 64;

struct Tiempos {
  // Attempts while the service's queue is full, and how long each waits for a place.
  int intentos = 4;
  std::chrono::milliseconds espera_ocupada{500};
  // Bounds the write and the wait for the reply: the service serves one client at a time,
  // and a request queued behind others waits its turn.
  std::chrono::milliseconds espera_respuesta{10000};
};

// The reply, or nothing: no service, a queue that stayed full, a server that is not root's,
// or no reply. Nothing is logged here. Callable from any thread.
std::optional<std::string> informar_al_servicio(const std::filesystem::path& socket,
                                                std::string_view pedido, const Tiempos& t = {});
// The same on the service's socket as the environment names it.
std::optional<std::string> informar_al_servicio(std::string_view pedido, const Tiempos& t = {});

}  // namespace ayudante
