#include "app/servicios_visor.h"

#include "app/estado.h"
#include "app/pases.h"
#include "app/turno.h"
#include "plataforma/carpetas.h"

namespace app {

namespace fs = std::filesystem;

fs::path ubicar_carpeta_recibidos() {
  const fs::path casa = plataforma::carpeta_personal().value_or(fs::current_path());
  const fs::path configuracion = plataforma::carpeta_de_configuracion().value_or(casa / ".config");
  return plataforma::carpeta_de_descargas(casa, configuracion) / "Brena Tolva";
}

std::optional<std::string> ServiciosVisor::servidor_configurado() { return app::servidor_configurado(e_); }

bool ServiciosVisor::tiene_empresa() { return app::tiene_empresa(e_); }

std::optional<nucleo::visor::TurnoAbierto> ServiciosVisor::obtener_turno() { return app::obtener_turno(e_); }

std::expected<nlohmann::json, nucleo::visor::ErrorCuenta> ServiciosVisor::enviar_json_turno(
    const std::string& url, const std::string& credencial, const std::string& token, const nlohmann::json& cuerpo) {
  return e_.cliente_cuenta.enviar_json_turno(url, credencial, token, cuerpo);
}

void ServiciosVisor::olvidar_turno_si_cerrado(int tipo) { app::olvidar_turno_si_cerrado(e_, tipo); }

std::optional<std::string> ServiciosVisor::obtener_pase() { return app::obtener_pase(e_); }

std::optional<nucleo::visor::PaseGuardado> ServiciosVisor::pase_turno() {
  return e_.turno.con([](std::optional<Turno>& t) -> std::optional<PaseGuardado> {
    if (!t) return std::nullopt;
    return t->pase;
  });
}

void ServiciosVisor::guardar_pase_turno(nucleo::visor::PaseGuardado pase) {
  e_.turno.con([&](std::optional<Turno>& t) {
    if (t) t->pase = std::move(pase);
  });
}

void ServiciosVisor::olvidar_pases() {
  e_.pase_cuenta.poner(std::nullopt);
  e_.turno.con([](std::optional<Turno>& t) {
    if (t) t->pase.reset();
  });
}

std::optional<std::string> ServiciosVisor::leer_llavero(const std::string& usuario) { return e_.llavero.leer(usuario); }

std::expected<void, std::string> ServiciosVisor::guardar_llavero(const std::string& usuario, const std::string& texto) {
  return e_.llavero.guardar(usuario, texto);
}

void ServiciosVisor::borrar_llavero(const std::string& usuario) { e_.llavero.borrar(usuario); }

fs::path ServiciosVisor::ubicar_carpeta_recibidos() { return app::ubicar_carpeta_recibidos(); }

nucleo::visor::RanuraVisor& ServiciosVisor::ranura_visor() { return e_.sesion; }

}  // namespace app
