#pragma once
// The viewer side of a session: the connect flow (tickets and password, reaching the host by
// device ID or by address, handshake, Hola/Bienvenida), the session's threads ("tolva-visor"
// reads, "tolva-envio" is the only writer, "tolva-portapapeles" keeps the clipboard in step),
// the viewer's file transfers, and the three page channels the frames and events go to.
//
// What the flow needs of the desktop app (account requests, the technician shift, the
// credential store, the viewer-session slot) is behind ServiciosApp; the page channels are
// behind CanalPagina. The app and its shell implement both.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "encuentro/ids.h"
#include "nucleo/archivos.h"
#include "nucleo/canal.h"
#include "nucleo/error.h"
#include "nucleo/portapapeles.h"
#include "nucleo/protocolo.h"

namespace encuentro::cliente {
struct AjustesRelevo;
}

namespace nucleo::visor {

using protocolo::Bytes;
using protocolo::Mensaje;

inline constexpr std::uint16_t PUERTO_LOCAL = 47800;
// Hola: the viewer claims file transfer, block notices and clipboard (not Ctrl+Alt+Del).
inline constexpr std::uint8_t CAPACIDADES_VISOR = protocolo::capacidad::ARCHIVOS |
                                                  protocolo::capacidad::BLOQUEO |
                                                  protocolo::capacidad::PORTAPAPELES;
inline constexpr std::uint8_t SISTEMA_VISOR = protocolo::sistema::WINDOWS;
// Downloads report progress at each multiple of this many bytes.
inline constexpr std::uint64_t PASO_AVANCE_BAJADA = 262144;

struct Tiempos {
  std::chrono::milliseconds conectar{5000};        // TCP connect by address
  std::chrono::milliseconds espera_apreton{15000};  // each read until Bienvenida
  // How long closing lets the send thread write Adios and what was queued before it.
  std::chrono::milliseconds desagote{200};
  archivos::Tiempos archivos{};
  portapapeles::Tiempos portapapeles{};
};

namespace texto {
inline constexpr std::string_view EMPRESA_SIN_TURNO =
    "Este equipo es de una empresa: para conectarte a otros, entra como técnico con tu correo y "
    "tu clave.";
inline constexpr std::string_view ESCRIBE_CLAVE = "Escribe la clave de ese equipo.";
inline constexpr std::string_view SIN_SERVIDOR =
    "Para entrar con un ID hace falta un servidor de encuentro (en Ajustes).";
inline constexpr std::string_view NO_ENCONTRADO = "No se encontró el equipo «{}».";
inline constexpr std::string_view SERVIDOR_INALCANZABLE =
    "No se pudo llegar al servidor de encuentro ({}). Revisa tu conexión a internet o el "
    "servidor en Ajustes.";
inline constexpr std::string_view FIN_ADIOS = "El otro equipo dejó de compartir.";
inline constexpr std::string_view FIN_CERRADA = "El otro equipo cerró la conexión.";
inline constexpr std::string_view FIN_PROPIO = "Cerraste la sesión.";
inline constexpr std::string_view FIN_CORTE = "Se cortó la conexión ({}).";
inline constexpr std::string_view SESION_TERMINADA = "La sesión ya terminó.";
inline constexpr std::string_view SIN_SESION = "No hay una sesión abierta.";
inline constexpr std::string_view SIN_ARCHIVOS =
    "Ese equipo tiene una versión de Brena Tolva sin archivos: hay que actualizarlo.";
inline constexpr std::string_view CARPETA =
    "Las carpetas no se pueden mandar todavía: elige archivos.";
inline constexpr std::string_view SE_CANCELO = "Se canceló.";
inline constexpr std::string_view CANCELASTE = "Cancelaste el archivo.";
}  // namespace texto

// ---------------------------------------------------------------- app services

// The failure of one account request: kind 0 no usable answer, 1 HTTP 401, 2 shift closed,
// 3 terms not accepted, 4 second factor code needed, 5 second factor to be turned on, 6 any
// other status with the server's message. Kinds 2, 4, 5 and 6 carry `mensaje`.
struct ErrorCuenta {
  enum Tipo : int {
    SinRespuesta = 0,
    NoAutorizado = 1,
    TurnoCerrado = 2,
    Terminos = 3,
    Factor = 4,
    ActivarFactor = 5,
    Otro = 6,
  };
  int tipo = SinRespuesta;
  std::string mensaje;
  bool operator==(const ErrorCuenta&) const = default;
};
std::string describir_error_cuenta(const ErrorCuenta& e);

// What obtener_turno gives for an open shift.
struct TurnoAbierto {
  std::string base;        // "https://{}/api"
  std::string credencial;  // the device credential
  std::string token;       // the shift token
};

// A cached pase and its expiry (Unix seconds).
struct PaseGuardado {
  std::string pase;
  std::uint64_t vence = 0;
};

class SesionVisor;

// The viewer-session slot of the app state: empty or one session, under its own lock. A session
// taken out of it is dropped once the lock is released: its threads can take a while to end.
struct RanuraVisor {
  std::mutex m;
  std::shared_ptr<SesionVisor> sesion;
};

// The desktop app's services the viewer calls. Each one takes its own locks for one short
// step; none is called with a lock of the viewer held, except the slot's own.
class ServiciosApp {
 public:
  virtual ~ServiciosApp() = default;
  // The configured rendezvous server, trimmed; none when empty.
  virtual std::optional<std::string> servidor_configurado() = 0;
  // This computer belongs to a company.
  virtual bool tiene_empresa() = 0;
  // The open shift with the API base and the stored device credential, or nothing.
  virtual std::optional<TurnoAbierto> obtener_turno() = 0;
  // One POST with the device credential and the shift token; the reply's JSON or the failure.
  virtual std::expected<nlohmann::json, ErrorCuenta> enviar_json_turno(
      const std::string& url, const std::string& credencial, const std::string& token,
      const nlohmann::json& cuerpo) = 0;
  // Kinds 1 and 2 drop the open shift with its cached pase.
  virtual void olvidar_turno_si_cerrado(int tipo) = 0;
  // The pase of a personal device's account, never an error.
  virtual std::optional<std::string> obtener_pase() = 0;
  // The open shift's cached pase (nothing: no shift or nothing cached).
  virtual std::optional<PaseGuardado> pase_turno() = 0;
  // Stores the shift's pase when a shift is still open.
  virtual void guardar_pase_turno(PaseGuardado pase) = 0;
  // Drops the account's and the open shift's cached pases.
  virtual void olvidar_pases() = 0;
  // The credential store.
  virtual std::optional<std::string> leer_llavero(const std::string& usuario) = 0;
  virtual std::expected<void, std::string> guardar_llavero(const std::string& usuario,
                                                           const std::string& texto) = 0;
  virtual void borrar_llavero(const std::string& usuario) = 0;
  // The folder fetched files are saved in.
  virtual std::filesystem::path ubicar_carpeta_recibidos() = 0;
  // The viewer-session slot.
  virtual RanuraVisor& ranura_visor() = 0;
};

// "clave-{id}".
std::string entrada_clave(encuentro::IdEquipo id);
// The remembered password of a device.
std::optional<std::string> clave_recordada(ServiciosApp& s, encuentro::IdEquipo id);

// The text shown for a session error, by its kind (refused, cut, unreachable, port in use),
// else the error's own display text.
std::string describir_error(const ErrorNucleo& e);

// ---------------------------------------------------------------- page output

// One one-way channel to the page. A failed send means the page dropped it.
class CanalPagina {
 public:
  virtual ~CanalPagina() = default;
  virtual bool enviar_bytes(Bytes datos) = 0;
  virtual bool enviar_json(std::string json) = 0;
};

enum class ClaseCuadro : std::uint8_t { Jpeg = 0, Video = 1, VideoClave = 2, Directa = 3 };

struct Avance {
  std::uint64_t hecho = 0;
  std::uint64_t total = 0;
  bool operator==(const Avance&) const = default;
};
struct Listo {
  std::optional<std::filesystem::path> ruta;
  bool operator==(const Listo&) const = default;
};
struct Fallo {
  std::string error;
  bool operator==(const Fallo&) const = default;
};
using EstadoArchivo = std::variant<Avance, Listo, Fallo>;

namespace suceso {
struct Cuadro {
  Bytes jpeg;
};
struct Video {
  Bytes datos;
  bool clave = false;
};
struct Directa {};
using Carpeta = protocolo::Carpeta;
struct Archivo {
  std::uint32_t id = 0;
  std::string nombre;
  bool hacia_alla = false;
  EstadoArchivo estado;
};
struct Bloqueo {
  protocolo::MotivoBloqueo motivo = protocolo::MotivoBloqueo::Ninguno;
};
struct Fin {
  std::string texto;
};
}  // namespace suceso

using SucesoVisor = std::variant<suceso::Cuadro, suceso::Video, suceso::Directa, suceso::Carpeta,
                                 suceso::Archivo, suceso::Bloqueo, suceso::Fin>;

// The three page channels of one session behind one lock.
struct SalidaVisor {
  std::mutex m;
  std::unique_ptr<CanalPagina> cuadros;
  std::unique_ptr<CanalPagina> eventos;
  std::unique_ptr<CanalPagina> fin;
};

// The kind byte followed by the payload.
Bytes armar_cuadro(ClaseCuadro clase, const Bytes& datos);
// The JSON text of an event for `eventos` (carpeta, archivo, bloqueo objects).
std::string json_evento(const SucesoVisor& s);
// One event to its channel; a failed send is dropped. The caller holds the lock.
void emitir_suceso(SalidaVisor& salida, SucesoVisor s);

// The session's event sink: takes the lock and emits.
using Sumidero = std::function<void(SucesoVisor)>;
Sumidero reenviar_suceso(std::shared_ptr<SalidaVisor> salida);
// The one-shot direct-path hook handed to the call. It runs on a network worker, so it hands
// the notice to a short thread of its own instead of waiting there for the page lock.
std::function<void()> avisar_directa(std::shared_ptr<SalidaVisor> salida);

// ---------------------------------------------------------------- message queue

// Unbounded queue of messages for the send thread: many senders, one receiver. It closes for
// the receiver when every sender is gone and for the senders when the receiver is gone.
class ColaMensajes;
class ReceptorMensajes;

class EmisorMensajes {
 public:
  EmisorMensajes() = default;
  EmisorMensajes(const EmisorMensajes& o);
  EmisorMensajes& operator=(const EmisorMensajes& o);
  EmisorMensajes(EmisorMensajes&& o) noexcept = default;
  EmisorMensajes& operator=(EmisorMensajes&& o) noexcept;
  ~EmisorMensajes();
  // False when the receiver is gone (the message is dropped).
  bool enviar(Mensaje m) const;
  explicit operator bool() const { return cola_ != nullptr; }

 private:
  friend std::pair<EmisorMensajes, ReceptorMensajes> crear_cola_mensajes();
  void soltar();
  std::shared_ptr<ColaMensajes> cola_;
};

class ReceptorMensajes {
 public:
  ReceptorMensajes(ReceptorMensajes&&) noexcept = default;
  ReceptorMensajes& operator=(ReceptorMensajes&&) noexcept;
  ~ReceptorMensajes();
  // The next message; nothing once the queue is empty and every sender gone.
  std::optional<Mensaje> recibir();

 private:
  friend std::pair<EmisorMensajes, ReceptorMensajes> crear_cola_mensajes();
  explicit ReceptorMensajes(std::shared_ptr<ColaMensajes> c) : cola_(std::move(c)) {}
  std::shared_ptr<ColaMensajes> cola_;
};

std::pair<EmisorMensajes, ReceptorMensajes> crear_cola_mensajes();

// ---------------------------------------------------------------- files

// An upload: still sending, sent whole and reported done, or failed (refused by the host or
// cancelled).
enum class EstadoSubido : std::uint8_t { Enviando, Listo, Fallado };

// The file state of one viewer session.
struct TransferenciasVisor {
  std::shared_ptr<archivos::Transferencias> tabla = std::make_shared<archivos::Transferencias>();
  std::mutex m_pedidos;
  std::map<std::uint32_t, std::filesystem::path> pedidos;  // requested downloads
  std::atomic<std::uint32_t> siguiente_id{1};
  // Every upload of the session. Its last message, a cancel and the host's refusal are
  // decided under this lock, one at a time; a refusal after the upload was done turns it
  // into a failure (the host could not keep the file).
  std::mutex m_subidos;
  std::map<std::uint32_t, EstadoSubido> subidos;
  Sumidero sumidero;
  archivos::Tiempos tiempos;

  std::uint32_t nuevo_id() { return siguiente_id.fetch_add(1); }
};

std::shared_ptr<TransferenciasVisor> crear_transferencias(bool ofrecidas, Sumidero sumidero,
                                                          archivos::Tiempos tiempos = {});
void avisar_archivo(const Sumidero& s, std::uint32_t id, std::string nombre, bool hacia_alla,
                    EstadoArchivo estado);

// The receive loop's handling of a file message (Archivo, Trozo, TrozoListo, ArchivoFin,
// Carpeta); replies go on `enviar`.
void atender_archivos(TransferenciasVisor& t, const EmisorMensajes& enviar, Mensaje m);

// ---------------------------------------------------------------- session

// The open session kept in the slot.
class SesionVisor {
 public:
  SesionVisor() = default;
  SesionVisor(const SesionVisor&) = delete;
  SesionVisor& operator=(const SesionVisor&) = delete;
  // Closes the session if still open and waits for its reader and clipboard threads, which
  // end once the connection is shut down.
  ~SesionVisor();

  int socket = -1;  // the connect flow's handle: only for shutting the connection down
  std::shared_ptr<std::atomic<bool>> cerrando = std::make_shared<std::atomic<bool>>(false);
  std::mutex m_envio;
  std::optional<EmisorMensajes> envio;
  std::mutex m_hilo_envio;
  std::optional<std::thread> hilo_envio;
  std::future<void> envio_terminado;  // ready once the send thread is done
  std::chrono::milliseconds desagote{200};
  std::shared_ptr<TransferenciasVisor> transferencias;
  std::thread hilo_visor;
  std::thread hilo_portapapeles;
};

// Queues one message for the host; Rechazado "La sesión ya terminó." once the send loop stopped,
// and the encoding's Protocolo error for a message that cannot be encoded (nothing is queued).
Resultado<void> enviar_a_sesion(SesionVisor& s, Mensaje m);
// Ends the session once: Adios queued, the send thread given `desagote` to write it and what
// was queued before it, then the write side shut down (a host that stopped reading cannot hold
// the send thread), the send thread joined, the connection shut down.
void cerrar_visor(SesionVisor& s);

Resultado<std::shared_ptr<TransferenciasVisor>> archivos_de_sesion(SesionVisor& s);
// Sends a local file; gives its id. Called with the slot's lock held.
Resultado<std::uint32_t> mandar_archivo(SesionVisor& s, const std::filesystem::path& ruta);
// The commands: they lock the slot themselves. A failure is the text to show.
std::expected<std::uint32_t, std::string> traer_archivo(ServiciosApp& app, const std::string& ruta);
void cancelar_archivo(ServiciosApp& app, std::uint32_t id);

// What the receive loop holds.
struct LazoVisor {
  canal::Lector lector;
  EmisorMensajes enviar;
  Sumidero sumidero;
  std::optional<portapapeles::EmisorTextos> portapapeles;
  std::shared_ptr<TransferenciasVisor> transferencias;
  std::shared_ptr<std::atomic<bool>> cerrando;
};
void recibir_del_anfitrion(LazoVisor lazo);
// The body of "tolva-envio": the only writer of the connection. A message that cannot be
// encoded is dropped and the loop goes on; a write failure or Adios ends it.
void enviar_al_anfitrion(ReceptorMensajes cola, canal::Escritor escritor);

// The viewer's clipboard loop; ends when the clipboard queue closes or queuing fails.
void sincronizar_portapapeles_visor(portapapeles::PortapapelesLocal& local,
                                    portapapeles::ReceptorTextos recibidos,
                                    const EmisorMensajes& enviar,
                                    const portapapeles::Tiempos& tiempos = {});

// ---------------------------------------------------------------- connect flow

struct PeticionConectar {
  std::string destino;
  std::string codigo;
  std::uint8_t codecs = protocolo::codec::JPEG | protocolo::codec::H264;
  bool desatendido = false;
  bool recordar = false;
};

struct CanalesPagina {
  std::unique_ptr<CanalPagina> cuadros;
  std::unique_ptr<CanalPagina> fin;
  std::unique_ptr<CanalPagina> eventos;
};

struct SesionAbierta {
  std::string nombre;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  bool por_servidor = false;
  std::string codec;
  bool archivos = false;
  bool ctrl_alt_supr = false;
  std::string json() const;
  bool operator==(const SesionAbierta&) const = default;
};

struct ErrorSesionVisor {
  std::string mensaje;
  bool cuenta = false;
  bool clave = false;
  bool turno = false;
  std::string json() const;
  bool operator==(const ErrorSesionVisor&) const = default;
};

// Places a call through the rendezvous server: server text, "LLAMAR ..." text and the
// direct-path hook in; the session's end of the loopback connection out.
using LlamarEquipo = std::function<Resultado<int>(const std::string& servidor,
                                                  const std::string& llamada,
                                                  std::function<void()> avisar)>;

// The rendezvous client's call (llamar_equipo on the network runtime); its ErrorEncuentro
// becomes the ErrorNucleo of the same kind and text.
LlamarEquipo llamar_por_servidor();
// The same with other relay settings (direct-path limits, STUN servers).
LlamarEquipo llamar_por_servidor(const encuentro::cliente::AjustesRelevo& ajustes);

struct OpcionesVisor {
  Tiempos tiempos{};
  // The local clipboard of a session; empty: the session runs without clipboard sync.
  portapapeles::ProveedorPortapapeles portapapeles;
  // How calls by device ID are placed; empty: llamar_por_servidor.
  LlamarEquipo llamar;
  // This computer's name in Hola; empty: the host name without ".local".
  std::string nombre;
};

// The ASCII digits of a text, in order.
std::string solo_digitos(std::string_view texto);

// Where a destination that is not a device ID leads.
struct DireccionDestino {
  std::string ip;  // numeric
  std::uint16_t puerto = PUERTO_LOCAL;
  bool ipv6 = false;
  bool operator==(const DireccionDestino&) const = default;
};
// Socket address, bare IP (port 47800), else a name (with ":port" when it has a ':') through
// the system resolver, first IPv4 result.
Resultado<DireccionDestino> resolver_destino(std::string_view destino);

std::expected<SesionAbierta, ErrorSesionVisor> abrir_sesion_visor(ServiciosApp& app,
                                                                  PeticionConectar peticion,
                                                                  CanalesPagina canales,
                                                                  const OpcionesVisor& opciones = {});

}  // namespace nucleo::visor
