#pragma once
// The viewer's connect flow and session commands served by the app itself: the configured
// server, the company and the shift with its cached ticket, shift requests and the account
// ticket on the account server, the credential store, the received-files folder and the
// viewer-session slot, all on Estado.

#include <filesystem>

#include "nucleo/visor.h"

namespace app {

class Estado;

// The signed-in user's Downloads folder with the sub-folder "Brena Tolva": where the
// in-process host keeps files it receives and the viewer saves files it fetches.
std::filesystem::path ubicar_carpeta_recibidos();

class ServiciosVisor final : public nucleo::visor::ServiciosApp {
 public:
  explicit ServiciosVisor(Estado& e) : e_(e) {}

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

}  // namespace app
