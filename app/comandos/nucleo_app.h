#pragma once
// The app core's work that the dispatcher calls but that is built elsewhere: the status
// snapshot, the service pipe, the two start-up threads, the viewer's app services, and the
// seventeen commands of sign-in, company and shift, own devices (account work) and of
// hosting, the service and unattended access (hosting work).
//
// The dispatcher reads every argument of these commands (names and kinds as the page sends
// them) and then calls the member here with typed values. This class's own bodies are what
// the app has until that work lands: each pending command fails with PENDIENTE, the pipe
// finds no service, the start-up threads end at once, and the snapshot and the viewer's
// services are built from what Estado already holds. The work fills this file in.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/pagina.h"
#include "nucleo/visor.h"

namespace app {
class Estado;
}

namespace app::comandos {

class Aplicacion;

namespace texto {
inline constexpr std::string_view PENDIENTE = "Esta versión de Brena Tolva todavía no hace «{}».";
}  // namespace texto

// The JSON text of the command's value, or the Spanish text it fails with.
using ResultadoNucleo = std::expected<std::string, std::string>;

class NucleoApp {
 public:
  virtual ~NucleoApp() = default;

  // ---- services the shell and the commands use

  // The status snapshot of this computer.
  virtual EstadoEquipo armar_estado_equipo(Estado& e);
  // One request to the service over its pipe: its reply, or none when it does not answer.
  virtual std::optional<std::string> enviar_al_servicio(std::string_view pedido);
  // Bodies of the two start-up threads: the credential sent to the service once, and the
  // service's notices followed for the rest of the process; the second ends when `fin` is
  // asked to stop (the shell going away).
  virtual void sincronizar_al_iniciar(Estado& e);
  virtual void escuchar_servicio(Aplicacion& app, std::stop_token fin);
  // The services the viewer's connect flow and its sessions use, on this state.
  virtual std::unique_ptr<nucleo::visor::ServiciosApp> crear_servicios_visor(Estado& e);

  // ---- hosting work

  virtual ResultadoNucleo compartir(Aplicacion& app, Estado& e, bool activo);
  virtual ResultadoNucleo renovar_codigo(Estado& e);
  virtual ResultadoNucleo servicio_estado();
  virtual ResultadoNucleo guardar_servidor(Aplicacion& app, Estado& e, const std::string& servidor);
  virtual ResultadoNucleo activar_desatendido(Aplicacion& app, Estado& e, const std::string& clave);
  virtual ResultadoNucleo desactivar_desatendido(Aplicacion& app, Estado& e);

  // ---- account work

  virtual ResultadoNucleo entrar(Estado& e, const std::string& correo, const std::string& clave,
                                 const std::optional<std::string>& factor);
  virtual ResultadoNucleo pedir_codigo(Estado& e, const std::string& correo);
  virtual ResultadoNucleo elegir_clave(Estado& e, const std::string& correo, const std::string& codigo,
                                       const std::string& clave, const std::optional<std::string>& factor,
                                       bool terminos, bool novedades);
  virtual ResultadoNucleo salir(Aplicacion& app, Estado& e);
  virtual ResultadoNucleo abrir_turno(Estado& e, const std::string& correo, const std::string& clave,
                                      const std::optional<std::string>& factor);
  virtual ResultadoNucleo cerrar_turno(Estado& e);
  virtual ResultadoNucleo inscribir(Aplicacion& app, Estado& e, const std::string& codigo);
  virtual ResultadoNucleo equipos_propios(Aplicacion& app, Estado& e);
  virtual ResultadoNucleo en_linea(Estado& e, const std::vector<std::string>& ids);
  virtual ResultadoNucleo renombrar_propio(Estado& e, const std::string& id, const std::string& nombre);
};

// The viewer's services on Estado as far as the app has them: the server, the company flag,
// the credential store, the received-files folder and the session slot. Without the account
// work there is no shift and no account ticket: a call by ID goes with "-".
class ServiciosEstado : public nucleo::visor::ServiciosApp {
 public:
  explicit ServiciosEstado(Estado& e) : e_(e) {}
  std::optional<std::string> servidor_configurado() override;
  bool tiene_empresa() override;
  std::optional<nucleo::visor::TurnoAbierto> obtener_turno() override;
  std::expected<nlohmann::json, nucleo::visor::ErrorCuenta> enviar_json_turno(
      const std::string& url, const std::string& credencial, const std::string& token,
      const nlohmann::json& cuerpo) override;
  void olvidar_turno_si_cerrado(int tipo) override;
  std::optional<std::string> obtener_pase() override;
  std::optional<nucleo::visor::PaseGuardado> pase_turno() override;
  void guardar_pase_turno(nucleo::visor::PaseGuardado pase) override;
  void olvidar_pases() override;
  std::optional<std::string> leer_llavero(const std::string& usuario) override;
  std::expected<void, std::string> guardar_llavero(const std::string& usuario,
                                                   const std::string& texto) override;
  void borrar_llavero(const std::string& usuario) override;
  std::filesystem::path ubicar_carpeta_recibidos() override;
  nucleo::visor::RanuraVisor& ranura_visor() override;

 private:
  Estado& e_;
};

// Where received files go: the Downloads folder (the system's temporary folder when it
// cannot be named), sub-folder "Brena Tolva". Not created here.
std::filesystem::path ubicar_carpeta_recibidos();

// This computer's local IPv4 addresses as the snapshot lists them: loopback and link-local
// left out, dotted decimal, sorted as texts, each once.
std::vector<std::string> direcciones_locales();
std::vector<std::string> filtrar_direcciones(const std::vector<std::array<std::uint8_t, 4>>& ipv4);

}  // namespace app::comandos
