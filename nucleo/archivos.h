#pragma once
// Files during a session, used by both sides: the transfer table of one session, the
// acknowledged sending loop, the receiving steps through a ".parte" file, cancelling, and the
// folder listing. The host's answers to the viewer's file messages are here too.
//
// The protocol: the side that has the file sends Archivo{id, nombre, tamano}, the content as
// Trozo messages of at most 32 KiB and ends with ArchivoFin{id, error} (empty = success). The
// receiver answers each written chunk with TrozoListo{id}; the sender keeps at most 8 chunks
// unacknowledged. Either side ends a transfer early with an ArchivoFin carrying a text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "nucleo/error.h"
#include "nucleo/protocolo.h"
#include "plataforma/descriptor.h"

namespace nucleo::archivos {

inline constexpr std::size_t TAMANO_TROZO = 32768;
inline constexpr std::uint32_t TROZOS_EN_VUELO = 8;
inline constexpr std::size_t LARGO_NOMBRE = 200;         // characters
inline constexpr std::size_t ENTRADAS_LISTADO = 2000;
// What one viewer may keep the host busy with at once: files it sends, and files it asked for.
inline constexpr std::size_t RECEPCIONES_A_LA_VEZ = 32;
inline constexpr std::size_t ENVIOS_A_LA_VEZ = 8;

struct Tiempos {
  // Longest wait for one acknowledgement before the sender gives up.
  std::chrono::milliseconds confirmacion{30000};
  // Shortest time between two progress reports of a sender.
  std::chrono::milliseconds avance{150};
};

// A failure of a file operation: the description that fills the "({})" of the texts shown.
template <typename T>
using ResultadoArchivo = std::expected<T, std::string>;

// Sends one message to the other side under the session's writer lock (host: the sealed
// channel; viewer: its send queue).
using Enviar = std::function<Resultado<void>(const protocolo::Mensaje&)>;

// Progress of a sender: bytes sent so far, announced size.
using Avance = std::function<void(std::uint64_t hecho, std::uint64_t total)>;

// The signed-in user's folders, as the hooks give them.
struct CarpetasUsuario {
  std::filesystem::path personal;   // answers a PedirCarpeta with an empty path
  std::filesystem::path recibidos;  // where received files go
};

// Hooks of a host that runs as another account than the signed-in user: every file action on
// the user's files runs inside `ejecutar_como_usuario`, so files belong to the user and the
// user's permissions apply. A host without hooks acts directly.
struct GanchosUsuario {
  // Runs the action as the signed-in user on the calling thread; false when it could not
  // (nobody signed in, or switching identity failed), and then the action did not run.
  std::function<bool(const std::function<void()>&)> ejecutar_como_usuario;
  // The signed-in user's folders; nothing when nobody is signed in.
  std::function<std::optional<CarpetasUsuario>()> carpetas_usuario;
};

// The error when `ejecutar_como_usuario` answers false.
inline constexpr std::string_view NADIE = "nadie inició sesión en ese equipo";
std::string error_de_usuario();  // "nadie inició sesión en ese equipo, o no se pudo usar con sus permisos"

using plataforma::Descriptor;

// Closes `d` now; the close error's text, if any.
ResultadoArchivo<void> cerrar(Descriptor& d);

// The acknowledgements of one outgoing transfer: an unbounded queue of tokens, one per chunk
// the other side wrote. Closed when the transfer is cancelled or replaced.
class ColaConfirmaciones {
 public:
  enum class Espera { Ficha, Agotada, Cerrada };
  void poner();
  void cerrar();
  // Takes every token already waiting, without blocking.
  std::uint64_t tomar_todas();
  // Waits for one token at most `limite`. Tokens queued before the close are still taken.
  Espera esperar(std::chrono::milliseconds limite);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t fichas_ = 0;
  bool cerrada_ = false;
};

// What a sending thread holds of its transfer.
struct ReceptorEnvio {
  std::shared_ptr<ColaConfirmaciones> cola;
  std::shared_ptr<std::atomic<bool>> cancelado;
};

// The table's side of an outgoing transfer; dropping it closes the queue.
struct Envio {
  std::shared_ptr<ColaConfirmaciones> cola;
  std::shared_ptr<std::atomic<bool>> cancelado;
  Envio(std::shared_ptr<ColaConfirmaciones> c, std::shared_ptr<std::atomic<bool>> f)
      : cola(std::move(c)), cancelado(std::move(f)) {}
  Envio(Envio&&) = default;
  Envio& operator=(Envio&& o) noexcept;  // closes the queue it held
  ~Envio();
};

struct Destino {
  std::filesystem::path ruta_final;
  std::filesystem::path ruta_parte;
  Descriptor archivo;
};

// One file being received into its ".parte" file. Dropping one that was not finished closes
// the file and deletes the ".parte" file (as the user when there are hooks).
struct Recepcion {
  std::string nombre;  // the safe name
  Descriptor archivo;
  std::filesystem::path ruta_final;
  std::filesystem::path ruta_parte;
  std::uint64_t tamano = 0;
  std::uint64_t recibido = 0;
  std::optional<GanchosUsuario> usuario;

  Recepcion() = default;
  // Takes the destination's open ".parte" file; dropping it from now on deletes that file.
  Recepcion(std::string nombre, Destino destino, std::uint64_t tamano,
            std::optional<GanchosUsuario> usuario);
  Recepcion(Recepcion&& o) noexcept;
  Recepcion& operator=(Recepcion&& o) noexcept;
  ~Recepcion();
  // Closes and deletes the ".parte" file now; failures are ignored.
  void descartar_parte();
  // From now on dropping it leaves the ".parte" file alone.
  void soltar() { viva_ = false; }

 private:
  bool viva_ = false;
};

using ResultadoEnvio = std::expected<void, std::string>;

// A file to send on a thread "tolva-archivo", announced by that thread.
struct PedidoEnvio {
  Descriptor archivo;
  std::uint32_t id = 0;
  std::string nombre;  // announced in Archivo
  std::uint64_t tamano = 0;
  Enviar enviar;
  Avance avance;  // may be empty; told (0, tamano) once the file is announced
  // Called on the sending thread after the file is closed and the transfer removed (and,
  // for a failure that was not a cancel, after ArchivoFin with the text went out).
  std::function<void(const ResultadoEnvio&, bool cancelado)> al_terminar;  // may be empty
};

// The files in progress of one session, shared by the receive loop, the sending threads and
// the session. Dropping it cancels what is left and waits for the sending threads.
class Transferencias {
 public:
  Transferencias() = default;
  Transferencias(const Transferencias&) = delete;
  Transferencias& operator=(const Transferencias&) = delete;
  ~Transferencias();

  std::mutex m_salientes;
  std::map<std::uint32_t, Envio> salientes;
  std::mutex m_entrantes;
  std::map<std::uint32_t, Recepcion> entrantes;

  // Waits for every sending thread started through lanzar_envio to end.
  void esperar_envios();

 private:
  struct Hilo {
    std::thread hilo;
    std::shared_ptr<std::atomic<bool>> terminado;
  };
  std::mutex m_hilos_;
  std::vector<Hilo> hilos_;
  friend ResultadoArchivo<void> lanzar_envio(const std::shared_ptr<Transferencias>&,
                                             PedidoEnvio, const Tiempos&);
};

// The safe file name of an announced name: the last component only, control characters and
// <>:"|?* replaced with "_", white space trimmed, leading dots and trailing dots and spaces
// removed, "archivo" when nothing is left, cut to 200 characters and to what the file system
// takes with " (n)" and ".parte" added.
std::string nombre_seguro(std::string_view anunciado);

// Creates the folder, picks the first free name ("foto.jpg", "foto (2).jpg", ...; a name is
// taken when it or its ".parte" exists) and creates its ".parte" file exclusively.
ResultadoArchivo<Destino> preparar_destino(const std::filesystem::path& carpeta,
                                           std::string_view nombre);

// The safe name and the destination, as the user when there are hooks.
ResultadoArchivo<Recepcion> preparar_recepcion(const std::filesystem::path& carpeta,
                                               std::string_view nombre, std::uint64_t tamano,
                                               const std::optional<GanchosUsuario>& usuario);

// Inserts; an older entry with the same id is dropped (its ".parte" deleted).
void registrar_recepcion(Transferencias& t, std::uint32_t id, Recepcion r);

struct Progreso {
  std::string nombre;
  std::uint64_t recibido = 0;
  std::uint64_t tamano = 0;
};
// Nothing: unknown id. An error is the text to show and send back ("No se pudo guardar «{}»
// ({})."); the entry is then gone and its ".parte" deleted.
std::optional<std::expected<Progreso, std::string>> escribir_trozo(Transferencias& t,
                                                                   std::uint32_t id,
                                                                   std::span<const std::uint8_t> datos);

struct FinRecepcion {
  std::string nombre;
  // The final path, or the failure text.
  std::expected<std::filesystem::path, std::string> resultado;
  // The failure happened here (flush, rename or a short file), as opposed to the sender
  // giving up: the sender is to be told.
  bool fallo_propio = false;
};
// Nothing: unknown id. `error` is the text of the sender's ArchivoFin.
std::optional<FinRecepcion> terminar_recepcion(Transferencias& t, std::uint32_t id,
                                               std::string_view error);

// A new outgoing transfer; an older one with the same id is cancelled.
ReceptorEnvio registrar_envio(Transferencias& t, std::uint32_t id);
// One acknowledged chunk of outgoing transfer id; unknown ids are ignored.
void confirmar_trozo(Transferencias& t, std::uint32_t id);
// An outgoing transfer gets its cancel flag and is removed; else an incoming one is removed
// and dropped. True when either was found.
bool cancelar_transferencia(Transferencias& t, std::uint32_t id);
// Everything: at the session's end.
void cancelar_transferencias(Transferencias& t);

// The sending loop of one file, on its own thread.
ResultadoEnvio enviar_archivo(const Descriptor& archivo, std::uint32_t id, std::uint64_t tamano,
                              ColaConfirmaciones& cola, const std::atomic<bool>& cancelado,
                              const Enviar& enviar, const Avance& avance,
                              const Tiempos& tiempos);

// Registers the transfer and starts its thread, which announces the file (Archivo) and then
// sends it. The transfer is in the table before the other side hears of it, so whatever that
// side answers finds it. When the thread cannot start, nothing was announced, nothing stays
// registered and the error is the reason; telling the other side is the caller's part.
ResultadoArchivo<void> lanzar_envio(const std::shared_ptr<Transferencias>& t, PedidoEnvio pedido,
                                    const Tiempos& tiempos);

// The entries of an open directory, in the system's order: names beginning with "." and
// entries whose metadata cannot be read (links followed) are left out.
std::vector<protocolo::EntradaCarpeta> listar_carpeta(int carpeta);

// Folders first, then by lower-cased name byte by byte; stable. Keeps the first 2,000.
void ordenar_entradas(std::vector<protocolo::EntradaCarpeta>& entradas);

// The parent of a path as text; empty for a root.
std::string padre_de(const std::filesystem::path& ruta);

// ----- The host's side -----

// Notices of the host, handed to its event hook.
struct ArchivoRecibido {
  std::string visor;
  std::string nombre;
  std::string ruta;
  bool operator==(const ArchivoRecibido&) const = default;
};
struct ArchivoLlevado {
  std::string visor;
  std::string nombre;
  bool operator==(const ArchivoLlevado&) const = default;
};
using AvisoArchivo = std::variant<ArchivoRecibido, ArchivoLlevado>;

// The host's file context of one session.
struct ContextoArchivos {
  std::filesystem::path carpeta_recibidos;  // empty when not configured
  std::optional<GanchosUsuario> usuario;
  Enviar enviar;  // a failure is ignored: the receive side notices a broken connection
  std::shared_ptr<Transferencias> transferencias;
  std::function<void(const AvisoArchivo&)> avisar;  // may be empty
  std::string visor;                                // the viewer's name from Hola
  Tiempos tiempos;
};

void atender_archivo(const ContextoArchivos& c, const protocolo::Archivo& m);
void atender_trozo(const ContextoArchivos& c, const protocolo::Trozo& m);
void atender_trozo_listo(const ContextoArchivos& c, const protocolo::TrozoListo& m);
void atender_archivo_fin(const ContextoArchivos& c, const protocolo::ArchivoFin& m);
void atender_pedir_carpeta(const ContextoArchivos& c, const protocolo::PedirCarpeta& m);
void atender_pedir_archivo(const ContextoArchivos& c, const protocolo::PedirArchivo& m);

// Routes Archivo, Trozo, TrozoListo, ArchivoFin, PedirCarpeta and PedirArchivo to the
// handlers above; false for any other message (left untouched).
bool atender_mensaje(const ContextoArchivos& c, const protocolo::Mensaje& m);

}  // namespace nucleo::archivos
