#pragma once
// The page's 33 commands and the dispatcher that runs them. The page invokes a command by
// name with a JSON object of arguments and gets back one JSON value or one error; how the
// invocation travels (the webview's script messages, or a test) is not this layer's concern:
// an invocation is its name, its arguments and a reply used exactly once.
//
// Thirteen commands run at once on the thread that delivers the invocation (the shell's main
// thread); the other twenty are moved, arguments still unread, into a task on the worker
// pool and answer whenever they finish.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entorno.h"
#include "nucleo/visor.h"

namespace app {
class Estado;
}

namespace app::despacho {

class Sistema;

namespace texto {
// The shell's own errors.
inline constexpr std::string_view DESCONOCIDO = "No existe el comando «{}».";
inline constexpr std::string_view FALTA = "El comando «{}» necesita «{}».";
inline constexpr std::string_view TIPO = "El comando «{}» necesita «{}» como {}.";
inline constexpr std::string_view SIN_RESPUESTA = "El comando «{}» terminó sin responder.";
}  // namespace texto

// The reply of one invocation: resolved with one JSON value or rejected with one, exactly
// once. A reply dropped unused rejects with SIN_RESPUESTA, so the page never waits for ever;
// a second use is an internal fault and ends the process.
class Respuesta {
 public:
  // Receives (true, value) or (false, error), each as JSON text; from whatever thread replies.
  using Entrega = std::function<void(bool ok, std::string json)>;
  Respuesta() = default;
  Respuesta(std::string comando, Entrega entrega);
  Respuesta(Respuesta&& o) noexcept = default;
  Respuesta& operator=(Respuesta&& o) noexcept;
  Respuesta(const Respuesta&) = delete;
  Respuesta& operator=(const Respuesta&) = delete;
  ~Respuesta();

  void resolver(std::string json);
  void rechazar(std::string json);
  // Rejects with a text, written as a JSON string.
  void rechazar_texto(std::string_view texto);
  bool usada() const { return !entrega_; }

 private:
  void entregar(bool ok, std::string json);
  std::string comando_;
  Entrega entrega_;
};

struct Invocacion {
  std::string comando;
  nlohmann::json argumentos;  // an object; anything else reads as one without keys
  Respuesta respuesta;
};

// A text as the JSON string the page gets.
std::string json_texto(std::string_view texto);

// What a command's body answers: the JSON text it resolves with, or the JSON text it rejects
// with (a Spanish text as a JSON string, except conectar's error object).
struct Rechazo {
  std::string json;
};
using Resultado = std::expected<std::string, Rechazo>;
Rechazo rechazo(std::string_view texto);

// The shell's handle of the running application, as the commands reach it: beside what the
// app core asks of every shell (events for the page, from any thread and delivered in order on
// the main thread; the start at sign-in; the received-files folder), the page's channels, the
// end of the app and the native file dialog.
class Aplicacion : public Entorno {
 public:
  // The page's channel number `numero` (an argument {"$canal": n}), to send on from any
  // thread; the messages of one channel reach the page in the order sent.
  virtual std::unique_ptr<nucleo::visor::CanalPagina> canal(std::uint64_t numero) = 0;
  // Ends the app with this exit status; from any thread.
  virtual void salir(int codigo) = 0;
  // The native dialog for opening files (several at once, no filter, no starting folder),
  // shown on the main thread; the calling task waits until it closes. The local paths
  // chosen, or none when it was cancelled. Never called on the main thread.
  virtual std::optional<std::vector<std::filesystem::path>> elegir_archivos(
      const std::string& titulo) = 0;
};

// The worker threads the task commands run on, named "tolva-tarea". A thread is added
// whenever every one is busy, so a command that waits for a person or a server never holds
// up the others.
class Tareas {
 public:
  Tareas() = default;
  Tareas(const Tareas&) = delete;
  Tareas& operator=(const Tareas&) = delete;
  // Runs what was queued, then joins every thread.
  ~Tareas();
  void lanzar(std::move_only_function<void()> tarea);

 private:
  void trabajar();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> cola_;
  std::vector<std::thread> hilos_;
  std::size_t libres_ = 0;
  bool fin_ = false;
};

struct Tiempos {
  // mandar_soltados: how long it waits for a drop, how often it looks, and the age at which
  // a queued drop no longer counts.
  std::chrono::milliseconds espera_soltados{1000};
  std::chrono::milliseconds paso_soltados{25};
  std::chrono::seconds vejez_soltados{10};
};

// Everything a command reaches beside its JSON arguments. All of it outlives the tasks.
struct Contexto {
  Aplicacion& app;
  Estado& estado;
  Sistema& sistema;
  nucleo::visor::ServiciosApp& visor;
  Tareas& tareas;
  nucleo::visor::OpcionesVisor opciones_visor{};
  Tiempos tiempos{};
};

// The command table: every name, in the table's order, and whether it runs on the main
// thread.
struct Comando {
  std::string_view nombre;
  bool principal;
};
const std::vector<Comando>& tabla_de_comandos();

// Runs the command (main) or hands it to a task (task) and reports true; for a name that is
// not in the table (compared byte for byte) leaves the invocation untouched and reports false.
bool despachar_comando(Contexto& c, Invocacion& inv);
// The shell's way in: despachar_comando, and the shell's error for an unknown command.
void invocar(Contexto& c, Invocacion inv);

}  // namespace app::despacho
