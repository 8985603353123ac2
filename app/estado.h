#pragma once
// Estado, the desktop app's one shared state. The setup builds it once from the settings
// file, the command line and a first access code; every command, the exit and drop handlers,
// the start-up threads and the in-process host reach it by reference until the process ends.
// After setup its members are the truth and ajustes.json is rewritten from them.
//
// Each changeable member has a lock of its own (app/candados.h gives the rules): read a copy
// or replace the value, release. servidor, cuenta, desatendido and empresa, with identidad,
// are the content of ajustes.json; every change of one of them ends with a settings save.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ajustes.h"
#include "app/anfitrion.h"
#include "app/candados.h"
#include "app/cuenta.h"
#include "app/hospedaje.h"
#include "app/llavero.h"
#include "app/registros.h"
#include "encuentro/ids.h"
#include "nucleo/anfitrion.h"
#include "nucleo/visor.h"

namespace app {

// One drop of files on the window: the paths in the drop's order and when it was queued.
struct Soltado {
  std::vector<std::filesystem::path> rutas;
  std::chrono::steady_clock::time_point instante;
};
inline constexpr std::size_t SOLTADOS_MAXIMOS = 8;

// What the state works with beside its members: all fixed at setup.
struct OpcionesEstado {
  ClienteCuenta cuenta;        // settings of every account request
  Llavero* llavero = nullptr;  // the credential store; null: the process's own
  // The hosting side; the setup always gives one (a state without one serves only what needs
  // no hosting: a call that needs it ends the process).
  Hospedaje* hospedaje = nullptr;
  // The wall clock in Unix seconds (a clock before 1970 counts as 0); empty: the system's.
  std::function<std::uint64_t()> reloj;
};

class Estado {
 public:
  Estado(std::filesystem::path ruta_ajustes, const Ajustes& ajustes, std::string primer_codigo,
         bool al_iniciar, bool compartir_al_abrir, OpcionesEstado opciones = {});
  Estado(const Estado&) = delete;
  Estado& operator=(const Estado&) = delete;

  // Never change after setup; no lock.
  const std::filesystem::path ruta_ajustes;
  const encuentro::Identidad identidad;
  const bool al_iniciar;          // started with "--al-iniciar"
  const bool compartir_al_abrir;  // started with "--compartir"
  // The current six-digit access code behind its own lock; the in-process host holds a
  // second reference and renews it after five wrong codes.
  const std::shared_ptr<nucleo::anfitrion::CodigoCompartido> codigo;

  // The host slot: present exactly while this app hosts in process. Its lock comes first of
  // all and stays held while a host is stopped and another started.
  Celda<std::optional<ManejoAnfitrion>> anfitrion{Orden::Anfitrion};
  Celda<std::string> servidor;  // as the person typed it; may be empty
  Celda<std::optional<Cuenta>> cuenta;
  Celda<bool> desatendido;
  Celda<std::optional<Empresa>> empresa;
  // The viewer-session slot, shared with the viewer's connect flow and session commands.
  nucleo::visor::RanuraVisor sesion;
  Celda<std::optional<PaseGuardado>> pase_cuenta{Orden::Sola};
  Celda<std::optional<PaseGuardado>> pase_empresa{Orden::Sola};
  Celda<std::optional<Turno>> turno{Orden::Sola};
  Celda<std::deque<Soltado>> soltados{Orden::Sola};
  Celda<bool> por_servicio{Orden::Sola, false};  // hosting goes through the service

  const ClienteCuenta cliente_cuenta;
  Llavero& llavero;

  Hospedaje& hospedaje();
  // The wall clock in Unix seconds, by which cached tickets are judged.
  std::uint64_t ahora() const;

  // The settings as the file should hold them, taken under the locks of servidor, cuenta,
  // desatendido and empresa at once (in that order) and released before the caller writes.
  Ajustes ajustes();
  // Queues one drop; past SOLTADOS_MAXIMOS entries the oldest goes.
  void encolar_soltado(std::vector<std::filesystem::path> rutas,
                       std::chrono::steady_clock::time_point instante = std::chrono::steady_clock::now());

 private:
  friend void guardar_ajustes(Estado& e);
  Hospedaje* const hospedaje_;
  const std::function<std::uint64_t()> reloj_;
  // Settings saves one at a time, so the file always ends with the later copy.
  std::mutex m_guardado_;
};

// Writes ajustes.json from the members (a failed write is not reported), then tells the
// service through the hosting side. Every change of server, account, unattended flag or
// company ends with it; no member lock may be held.
void guardar_ajustes(Estado& e);

// The configured server trimmed of white space; none when that leaves nothing.
std::optional<std::string> servidor_configurado(Estado& e);
// base_api of the configured server; none without one.
std::optional<std::string> base_api_configurada(Estado& e);

}  // namespace app
