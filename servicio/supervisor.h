#pragma once
// The helper supervisor: keeps one helper (tolva-ayudante) running in the console session while
// it is wanted, and none otherwise. It is wanted while a session is at the console and either
// the machine's configuration turns unattended access on, or the app of that session asked to
// share and still runs. It replaces the helper when it ends, when the console session changes
// and on every renew, one pass at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plataforma/procesos.h"
#include "servicio/registro.h"
#include "servicio/supervision.h"
#include "servicio/tuberia.h"

namespace servicio {

inline constexpr const char* PROGRAMA_AYUDANTE = "tolva-ayudante";

class Supervisor {
 public:
  // `ayudante` is the helper program (nothing when the service's own folder is unknown);
  // `entorno` the environment it inherits, to which each start adds the session's display.
  Supervisor(Supervision& supervision, EstadoAyudante& estado, const Registro& registro,
             std::optional<std::filesystem::path> datos,
             std::optional<std::filesystem::path> ayudante, std::vector<std::string> entorno);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Every pass until the stop, then the helper's stop.
  void supervisar(std::chrono::milliseconds entre_pasadas);

  // The parts of `supervisar`, for whoever steps it: the start (reads the configuration), one
  // pass, and the stop.
  void empezar();
  void pasada();
  void terminar();

  // The held helper's pid and session; nothing when none is held.
  std::optional<std::pair<pid_t, std::string>> ayudante() const;

 private:
  bool hay_acceso_desatendido() const;
  void abrir_ayudante(const std::string& sesion);
  // Forgets the helper's state and pid, then kills and reaps it.
  void soltar_ayudante();

  Supervision& supervision_;
  EstadoAyudante& estado_;
  const Registro& registro_;
  std::optional<std::filesystem::path> datos_;
  std::optional<std::filesystem::path> programa_;
  std::vector<std::string> entorno_;
  bool desatendido_ = false;
  struct Sostenido {
    plataforma::Hijo hijo;
    std::string sesion;
  };
  std::optional<Sostenido> ayudante_;
};

// The helper's place: the folder of the service's own executable.
std::optional<std::filesystem::path> ruta_del_ayudante();

}  // namespace servicio
