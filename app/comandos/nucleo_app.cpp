#include "app/comandos/nucleo_app.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/estado.h"
#include "encuentro/ids.h"
#include "nucleo/anfitrion.h"
#include "plataforma/xdg.h"

namespace app::comandos {

namespace fs = std::filesystem;

namespace {

ResultadoNucleo pendiente(std::string_view comando) {
  return std::unexpected(fmt::format(fmt::runtime(texto::PENDIENTE), comando));
}

}  // namespace

// ---------------------------------------------------------------- services

EstadoEquipo NucleoApp::armar_estado_equipo(Estado& e) {
  EstadoEquipo r;
  r.codigo = e.codigo->leer();
  r.servidor = e.servidor.leer();
  // Without the service pipe the service never answers: sharing is the in-process host.
  r.por_servicio = false;
  r.compartiendo = e.anfitrion.bloquear()->has_value();
  r.siempre = false;
  r.cuenta = e.cuenta.leer();
  r.con_cuentas = base_api_configurada(e).has_value();
  r.desatendido = e.desatendido.leer();
  r.empresa = e.empresa.leer();
  if (auto t = e.turno.leer()) r.tecnico = t->tecnico;
  if (r.empresa) r.cuenta.reset();
  r.nombre = nucleo::anfitrion::nombre_del_equipo();
  r.id = encuentro::mostrar_id(e.identidad.id);
  r.direcciones = direcciones_locales();
  r.al_iniciar = e.al_iniciar;
  r.administrador = ::geteuid() == 0;
  r.compartir_al_abrir = e.compartir_al_abrir;
  return r;
}

std::optional<std::string> NucleoApp::enviar_al_servicio(std::string_view) { return std::nullopt; }

void NucleoApp::sincronizar_al_iniciar(Estado&) {}

void NucleoApp::escuchar_servicio(Aplicacion&, std::stop_token) {}

std::unique_ptr<nucleo::visor::ServiciosApp> NucleoApp::crear_servicios_visor(Estado& e) {
  return std::make_unique<ServiciosEstado>(e);
}

// ---------------------------------------------------------------- pending commands

ResultadoNucleo NucleoApp::compartir(Aplicacion&, Estado&, bool) { return pendiente("compartir"); }
ResultadoNucleo NucleoApp::renovar_codigo(Estado&) { return pendiente("renovar_codigo"); }
ResultadoNucleo NucleoApp::servicio_estado() { return pendiente("servicio_estado"); }
ResultadoNucleo NucleoApp::guardar_servidor(Aplicacion&, Estado&, const std::string&) {
  return pendiente("guardar_servidor");
}
ResultadoNucleo NucleoApp::activar_desatendido(Aplicacion&, Estado&, const std::string&) {
  return pendiente("activar_desatendido");
}
ResultadoNucleo NucleoApp::desactivar_desatendido(Aplicacion&, Estado&) {
  return pendiente("desactivar_desatendido");
}
ResultadoNucleo NucleoApp::entrar(Estado&, const std::string&, const std::string&,
                                  const std::optional<std::string>&) {
  return pendiente("entrar");
}
ResultadoNucleo NucleoApp::pedir_codigo(Estado&, const std::string&) { return pendiente("pedir_codigo"); }
ResultadoNucleo NucleoApp::elegir_clave(Estado&, const std::string&, const std::string&, const std::string&,
                                        const std::optional<std::string>&, bool, bool) {
  return pendiente("elegir_clave");
}
ResultadoNucleo NucleoApp::salir(Aplicacion&, Estado&) { return pendiente("salir"); }
ResultadoNucleo NucleoApp::abrir_turno(Estado&, const std::string&, const std::string&,
                                       const std::optional<std::string>&) {
  return pendiente("abrir_turno");
}
ResultadoNucleo NucleoApp::cerrar_turno(Estado&) { return pendiente("cerrar_turno"); }
ResultadoNucleo NucleoApp::inscribir(Aplicacion&, Estado&, const std::string&) { return pendiente("inscribir"); }
ResultadoNucleo NucleoApp::equipos_propios(Aplicacion&, Estado&) { return pendiente("equipos_propios"); }
ResultadoNucleo NucleoApp::en_linea(Estado&, const std::vector<std::string>&) { return pendiente("en_linea"); }
ResultadoNucleo NucleoApp::renombrar_propio(Estado&, const std::string&, const std::string&) {
  return pendiente("renombrar_propio");
}

// ---------------------------------------------------------------- the viewer's services

std::optional<std::string> ServiciosEstado::servidor_configurado() { return app::servidor_configurado(e_); }
bool ServiciosEstado::tiene_empresa() { return e_.empresa.leer().has_value(); }
std::optional<nucleo::visor::TurnoAbierto> ServiciosEstado::obtener_turno() { return std::nullopt; }
std::expected<nlohmann::json, nucleo::visor::ErrorCuenta> ServiciosEstado::enviar_json_turno(
    const std::string&, const std::string&, const std::string&, const nlohmann::json&) {
  return std::unexpected(nucleo::visor::ErrorCuenta{nucleo::visor::ErrorCuenta::SinRespuesta, {}});
}
void ServiciosEstado::olvidar_turno_si_cerrado(int) {}
std::optional<std::string> ServiciosEstado::obtener_pase() { return std::nullopt; }
std::optional<nucleo::visor::PaseGuardado> ServiciosEstado::pase_turno() { return std::nullopt; }
void ServiciosEstado::guardar_pase_turno(nucleo::visor::PaseGuardado) {}
void ServiciosEstado::olvidar_pases() {
  e_.pase_cuenta.poner(std::nullopt);
  e_.turno.con([](std::optional<Turno>& t) {
    if (t) t->pase.reset();
  });
}
std::optional<std::string> ServiciosEstado::leer_llavero(const std::string& u) { return e_.llavero.leer(u); }
std::expected<void, std::string> ServiciosEstado::guardar_llavero(const std::string& u, const std::string& t) {
  return e_.llavero.guardar(u, t);
}
void ServiciosEstado::borrar_llavero(const std::string& u) { e_.llavero.borrar(u); }
fs::path ServiciosEstado::ubicar_carpeta_recibidos() { return comandos::ubicar_carpeta_recibidos(); }
nucleo::visor::RanuraVisor& ServiciosEstado::ranura_visor() { return e_.sesion; }

fs::path ubicar_carpeta_recibidos() {
  auto d = plataforma::carpeta_descargas();
  if (d) return *d / "Brena Tolva";
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : t) / "Brena Tolva";
}

// ---------------------------------------------------------------- addresses

std::vector<std::string> filtrar_direcciones(const std::vector<std::array<std::uint8_t, 4>>& ipv4) {
  std::vector<std::string> r;
  for (const auto& a : ipv4) {
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) continue;
    r.push_back(fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
  }
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  return r;
}

std::vector<std::string> direcciones_locales() {
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return {};
  std::vector<std::array<std::uint8_t, 4>> v4;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), &s->sin_addr.s_addr, 4);
    v4.push_back(a);
  }
  ::freeifaddrs(lista);
  return filtrar_direcciones(v4);
}

}  // namespace app::comandos
