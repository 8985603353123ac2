#pragma once
// The host side of a session. One shared record, Anfitrion, holds the configuration, the
// current access code, the providers that reach the system, the owner's notice hook, the
// failure counters and the session threads. Its owner builds it once and shares it with the
// local-network accept loop, the call handler and every session.
//
// A session runs on "tolva-sesion": admission (socket settings, unattended checks, SPAKE2,
// Hola, capture and encoder, Bienvenida), then the frame loop, then the end. After Bienvenida
// "tolva-entrada" is the only reader of the channel and routes what the viewer sends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "encuentro/cliente/registro.h"
#include "encuentro/ids.h"
#include "nucleo/archivos.h"
#include "nucleo/captura.h"
#include "nucleo/codificar.h"
#include "nucleo/entrada.h"
#include "nucleo/error.h"
#include "nucleo/portapapeles.h"
#include "nucleo/protocolo.h"
#include "plataforma/descriptor.h"

namespace nucleo::anfitrion {

// Log target of this module.
inline constexpr std::string_view OBJETIVO = "tolva_nucleo::anfitrion";

// ---- Texts the viewer sees ----
namespace texto {
inline constexpr std::string_view SIN_DESATENDIDO =
    "Ese equipo no tiene el acceso desatendido activado.";
inline constexpr std::string_view BLOQUEO_CLAVE =
    "Hubo varios intentos con una clave equivocada: prueba de nuevo en unos minutos.";
inline constexpr std::string_view FRENO_CODIGO =
    "Hubo varios intentos con un código equivocado: prueba de nuevo en unos minutos.";
inline constexpr std::string_view BOLETO_NO_SIRVE =
    "Ese permiso para entrar ya no sirve: vuelve a conectarte.";
inline constexpr std::string_view BOLETO_OTRO_EQUIPO =
    "Ese permiso para entrar no es de este equipo: vuelve a conectarte.";
inline constexpr std::string_view CLAVE_EQUIVOCADA = "La clave no es la de ese equipo.";
inline constexpr std::string_view CODIGO_EQUIVOCADO = "El código no es el que muestra ese equipo.";
inline constexpr std::string_view VERSION_DISTINTA =
    "Los dos equipos tienen versiones distintas de Brena Tolva: actualízalos.";
inline constexpr std::string_view OTRO_IDIOMA = "El otro equipo no habla el idioma de Brena Tolva.";
inline constexpr std::string_view SIN_PANTALLA = "Ese equipo no pudo compartir su pantalla: {}";
inline constexpr std::string_view OCUPADO = "Ese equipo ya está en otra sesión.";
// End texts of a session (the motivo of Desconectado).
inline constexpr std::string_view FIN_VISOR = "El otro equipo cerró la sesión.";
inline constexpr std::string_view FIN_CORTE = "Se cortó la conexión.";
inline constexpr std::string_view FIN_DETENIDO = "Dejaste de compartir la pantalla.";
}  // namespace texto

// Every time limit of the host; the defaults are the product's values.
struct Tiempos {
  using ms = std::chrono::milliseconds;
  ms espera_lectura{10000};     // one read during admission
  ms plazo_admision{20000};     // the whole admission, so a trickling peer cannot hold the host
  ms pausa_fallo{1000};         // before answering a wrong code, password or ticket key
  ms rechazo_lectura{1000};     // one read while draining a refused viewer
  ms rechazo_total{2000};       // the whole drain
  std::size_t rechazo_bytes = 262144;
  // A viewer that vanishes without closing: keep-alive probes and a send time-out.
  std::chrono::seconds keepalive_inactivo{15};
  std::chrono::seconds keepalive_intervalo{5};
  int keepalive_sondeos = 3;
  ms espera_envio{30000};
  ms sondeo_aceptar{100};        // accept loop pause when nothing is waiting
  ms paso_confirmacion{50};      // one wait for Listo
  ms aviso_corte{250};           // after a failed frame send, for the input thread to see the end
  ms umbral_refresco{30};        // after a longer wait for Listo the next image is not waited for
  ms espera_captura{100};        // espera of every ordinary capture request
  ms primera_imagen{3000};
  ms bloqueo_clave{600000};      // lock-out after five wrong unattended keys
  ms freno_codigo{30000};        // attended refusals after the code was renewed for wrong codes
  ms freno_codigo_maximo{600000};
  portapapeles::Tiempos portapapeles{};
  entrada::Tiempos entrada{};
  archivos::Tiempos archivos{};
};

// Unattended access of this computer.
struct Desatendido {
  // The owner's unattended password; empty for a company computer.
  std::vector<std::uint8_t> clave;
  // The company device secret (at least 16 bytes): unattended calls then need a ticket.
  std::optional<std::vector<std::uint8_t>> secreto;
  // Carried for the owner's registration with the rendezvous server.
  encuentro::cliente::ProveedorPase pase;
};

// Read-only once the host is built.
struct Configuracion {
  std::optional<encuentro::Identidad> identidad;
  std::string nombre;  // sent in Bienvenida
  std::optional<Desatendido> desatendido;
  std::optional<std::filesystem::path> carpeta_recibidos;
  std::optional<archivos::GanchosUsuario> usuario;
  std::uint32_t cuadros_por_segundo = 30;  // 0 counts as 1
  std::uint32_t kbps_h264 = 3000;
  std::uint32_t ancho_maximo = 1600;
  std::uint16_t puerto = 47800;
  std::uint8_t calidad_jpeg = 60;
};

// Frame rates above this cannot be served (the frame loop would only spin).
inline constexpr std::uint32_t CUADROS_POR_SEGUNDO_MAXIMO = 240;

// The defaults, named after this computer.
Configuracion crear_configuracion();
// The computer's host name with every trailing ".local" removed.
std::string nombre_del_equipo();
std::string quitar_local(std::string nombre);
// Refuses what cannot work: a maximum width below 2, a frame rate above the maximum, a bit
// rate of 0, a company secret shorter than 16 bytes.
Resultado<void> revisar_configuracion(const Configuracion& c);
// Hex text (white space around it trimmed) of at least 16 bytes.
std::optional<std::vector<std::uint8_t>> decodificar_secreto(std::string_view texto);
// Six decimal digits drawn uniformly with a secure generator.
std::string sortear_codigo();

// ---- Notices to the owner ----
namespace evento {
struct Conectado {
  std::string visor;
  std::string direccion;
  bool operator==(const Conectado&) const = default;
};
struct Desconectado {
  std::string visor;
  std::string motivo;
  bool operator==(const Desconectado&) const = default;
};
struct Rechazado {
  std::string direccion;
  std::string motivo;
  bool operator==(const Rechazado&) const = default;
};
struct CodigoNuevo {
  std::string codigo;
  bool operator==(const CodigoNuevo&) const = default;
};
struct Servidor {
  encuentro::cliente::EstadoServidor estado;
  bool operator==(const Servidor&) const = default;
};
using ArchivoRecibido = archivos::ArchivoRecibido;
using ArchivoLlevado = archivos::ArchivoLlevado;
struct Bloqueo {
  protocolo::MotivoBloqueo motivo = protocolo::MotivoBloqueo::Ninguno;
  bool operator==(const Bloqueo&) const = default;
};
}  // namespace evento

using EventoAnfitrion =
    std::variant<evento::Conectado, evento::Desconectado, evento::Rechazado, evento::CodigoNuevo,
                 evento::Servidor, evento::ArchivoRecibido, evento::ArchivoLlevado,
                 evento::Bloqueo>;

// The current access code; the owner keeps a second reference to show and renew it.
class CodigoCompartido {
 public:
  explicit CodigoCompartido(std::string codigo) : codigo_(std::move(codigo)) {}
  std::string leer() const;
  void poner(std::string codigo);

 private:
  mutable std::mutex m_;
  std::string codigo_;
};

// One thread of the host's session list; `terminado` is set as its body returns.
struct HiloSesion {
  std::thread hilo;
  std::shared_ptr<std::atomic<bool>> terminado;
};

// The shared host state.
struct Anfitrion {
  Anfitrion() = default;
  Anfitrion(const Anfitrion&) = delete;
  Anfitrion& operator=(const Anfitrion&) = delete;
  // Joins the session threads left in the list (all are ending: each holds a share).
  ~Anfitrion();

  Configuracion configuracion;
  std::shared_ptr<CodigoCompartido> codigo_actual;
  captura::ProveedorCaptura proveedor_captura;
  entrada::ProveedorEntrada proveedor_entrada;  // empty: sessions run without input
  entrada::SondaBloqueo sonda_bloqueo;          // empty: no block notices offered
  std::function<bool()> gancho_sas;             // empty: Ctrl+Alt+Del not offered
  portapapeles::ProveedorPortapapeles proveedor_portapapeles;  // empty: no clipboard offered
  std::function<void(const EventoAnfitrion&)> gancho_eventos;  // empty: notices are dropped
  // Chooses the codec and builds the encoder from the viewer's codecs.
  std::function<std::pair<std::uint8_t, std::unique_ptr<codificar::Codificador>>(
      std::uint8_t codecs, const codificar::ParametrosCodificador&)>
      elegir_codificador = codificar::elegir_codificador;
  Tiempos tiempos;

  std::mutex m_bloqueado;
  std::optional<std::chrono::steady_clock::time_point> bloqueado_hasta;
  std::mutex m_freno;
  std::optional<std::chrono::steady_clock::time_point> frenado_hasta;
  std::chrono::milliseconds freno_siguiente{0};  // 0: the first renewal uses freno_codigo
  std::mutex m_sesiones;
  std::vector<HiloSesion> sesiones;
  std::atomic<std::uint32_t> fallos_codigo{0};
  std::atomic<std::uint32_t> fallos_clave{0};
  std::atomic<bool> detenido{false};
  // A viewer has proved the password and its session runs; claimed then, not at accept, so
  // a connection that never speaks cannot keep every viewer out.
  std::atomic<bool> ocupado{false};
  std::atomic<std::uint32_t> admisiones{0};  // handshakes running, at most ADMISIONES_A_LA_VEZ
  std::atomic<std::uint32_t> rechazos{0};    // refusals draining, at most RECHAZOS_A_LA_VEZ
};

// Connections that may run their handshake at once; more are refused as busy.
inline constexpr std::uint32_t ADMISIONES_A_LA_VEZ = 4;
// Refused connections drained at once; past that a refused connection is closed at once.
inline constexpr std::uint32_t RECHAZOS_A_LA_VEZ = 16;

// Checks the configuration and builds the host with counters at 0 and both flags false.
Resultado<std::shared_ptr<Anfitrion>> crear_anfitrion(Configuracion configuracion,
                                                      std::string codigo,
                                                      Tiempos tiempos = {});

// Calls the owner's hook, if any.
void avisar(const Anfitrion& a, const EventoAnfitrion& e);

// One wrong code; the fifth in a row draws a new code, emits CodigoNuevo and starts the
// refusal period for attended admissions.
void contar_fallo_codigo(Anfitrion& a);
// One wrong unattended password or ticket key; the fifth in a row locks unattended access.
void contar_fallo_clave(Anfitrion& a);
// Whether unattended calls are locked out / attended admissions held back right now.
bool bloqueado_ahora(Anfitrion& a);
bool frenado_ahora(Anfitrion& a);

// Stops the host: the accept loop ends, new connections are closed, sessions say Adios.
void detener(Anfitrion& a);
// Waits for every session thread in the list (for an owner that is shutting down).
void esperar_sesiones(Anfitrion& a);

// ---- Sockets ----

// A socket descriptor closed on destruction.
using Socket = plataforma::Descriptor;

// Step 1 of admission: blocking, TCP_NODELAY, the admission read time-out, keep-alive probes
// and the send time-out.
Resultado<void> preparar_socket(int fd, const Tiempos& t);

// "address:port" of the peer; IPv6 in brackets.
std::string direccion_de(int fd);

// ---- Intake ----

// Sends Rechazo{motivo} plain, shuts the sending side, drains what the viewer still sends
// (bounded by bytes and time) and closes. Reports nothing.
void rechazar_visor(Socket socket, std::string_view motivo, const Tiempos& t);

// The body of "tolva-sesion": admission, frame loop, end. Runs on one of the handshake turns
// of `admisiones` taken by the caller and gives it back when the admission is over; claims
// `ocupado` once the viewer has proved the password and sets it back to false at the end.
// Always closes the socket.
void servir_sesion(Socket socket, std::string direccion, bool desatendido,
                   std::optional<std::string> boleto, std::shared_ptr<Anfitrion> anfitrion);

// Starts an admission, or refuses the socket as busy (a session runs, or enough handshakes
// do already); never blocks on the viewer.
void aceptar_sesion(const std::shared_ptr<Anfitrion>& anfitrion, Socket socket,
                    std::string direccion, bool desatendido, std::optional<std::string> boleto);

// The local-network accept loop over a non-blocking listener; returns once the host is
// stopped, after closing the listener.
void aceptar_conexiones_locales(Socket escucha, std::shared_ptr<Anfitrion> anfitrion);

}  // namespace nucleo::anfitrion
