#pragma once
// What one session's threads share, and the loop of "tolva-entrada": the only reader of the
// channel after Bienvenida. It applies input itself and routes every other message.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nucleo/anfitrion.h"
#include "nucleo/archivos.h"
#include "nucleo/canal.h"
#include "nucleo/captura.h"
#include "nucleo/entrada.h"
#include "nucleo/portapapeles.h"

namespace nucleo::anfitrion {

// The session's send half: every thread that sends holds the lock for one message.
struct EscritorCompartido {
  explicit EscritorCompartido(canal::Escritor e) : escritor(std::move(e)) {}
  std::mutex m;
  canal::Escritor escritor;
};

// Sends one message under the writer's lock.
Resultado<void> enviar_con(EscritorCompartido& w, const protocolo::Mensaje& m);
// The same as a callable for the other modules' threads.
std::function<Resultado<void>(const protocolo::Mensaje&)> enviador(
    std::shared_ptr<EscritorCompartido> w);
// A reply of the input thread: a failure is only logged at debug level; the receive side
// will notice the broken connection.
void enviar_respuesta(EscritorCompartido& w, const protocolo::Mensaje& m);

// Shared by the frame loop and the input thread.
struct Compartido {
  std::atomic<std::uint32_t> sin_confirmar{0};
  std::atomic<bool> clave_solicitada{false};
  std::atomic<bool> sesion_terminada{false};
  // Wakes the session thread out of its wait for Listo.
  entrada::Timbre timbre;
};

// What the input thread is given; it owns all of it.
struct EntradaDespacho {
  explicit EntradaDespacho(canal::Lector l) : lector(std::move(l)) {}
  canal::Lector lector;
  entrada::ProveedorEntrada proveedor_entrada;
  std::shared_ptr<const captura::ZonaCompartida> zona;
  bool intercambiar_meta = false;
  std::optional<portapapeles::EmisorTextos> portapapeles;
  std::optional<archivos::ContextoArchivos> archivos;
  std::function<bool()> gancho_sas;
  std::shared_ptr<Compartido> compartido;
};

// Runs until Adios or a failed read; then releases held input, sets sesion_terminada and
// wakes the session thread.
void despachar_mensajes(EntradaDespacho d);

// Listo: one fewer unacknowledged frame, never below 0.
void confirmar_cuadro(Compartido& c);

// Starters of the session's threads; each gives the handle or the reason it did not start.
Resultado<std::thread> lanzar_entrada(EntradaDespacho d);
Resultado<std::thread> lanzar_bloqueo(entrada::Vigia vigia);
Resultado<std::thread> lanzar_portapapeles(portapapeles::ProveedorPortapapeles proveedor,
                                           portapapeles::ReceptorTextos recibidos,
                                           std::shared_ptr<EscritorCompartido> w,
                                           portapapeles::Tiempos tiempos);

// The session's file context, when the host offers files and the viewer's Hola has bit 1.
std::optional<archivos::ContextoArchivos> preparar_archivos(
    const std::shared_ptr<Anfitrion>& anfitrion, bool activo,
    std::shared_ptr<EscritorCompartido> w, std::shared_ptr<archivos::Transferencias> t,
    std::string visor);

// Whether the host offers files (bit 1 of Bienvenida).
bool ofrece_archivos(const Configuracion& c);
// The capacidades of Bienvenida.
std::uint8_t capacidades_ofrecidas(const Anfitrion& a);

}  // namespace nucleo::anfitrion
