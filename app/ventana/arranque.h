#pragma once
// The command line of brena-tolva: "--tras <pid>" (wait for an earlier instance to end),
// "--al-iniciar" (started at sign-in) and "--compartir" (share at once). No other argument
// means anything, and none is refused.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::ventana {

struct Tiempos {
  // The longest "--tras" waits for the earlier instance.
  std::chrono::milliseconds espera_tras{10000};
};

// The process id after the first "--tras" (the whole argument, byte for byte): an optional
// '+', then ASCII digits only, at most 4294967295. None without the flag, without a value
// after it, or with any other value.
std::optional<std::uint32_t> leer_tras(const std::vector<std::string>& argumentos);
// Whether some argument is exactly `bandera`.
bool tiene_bandera(const std::vector<std::string>& argumentos, std::string_view bandera);
// Waits until the process ends or `limite` passes, whichever comes first; a process that
// cannot be waited on (gone already, no such process) gives no wait. True when it ended.
bool esperar_fin_de(std::uint32_t pid, std::chrono::milliseconds limite);

// Before GTK starts, while the process has one thread: WebKit's DMA-BUF renderer needs a
// GPU's render node, and without one (a virtual machine, an X server without a GPU) it leaves
// the page's accelerated content blank; then the shared-memory renderer is asked for, unless
// the person chose otherwise.
void preparar_entorno_webkit();

}  // namespace app::ventana
