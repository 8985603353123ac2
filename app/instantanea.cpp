#include "app/instantanea.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "app/estado.h"
#include "encuentro/ids.h"
#include "nucleo/anfitrion.h"

namespace app {

std::vector<std::string> filtrar_direcciones(const std::vector<std::uint32_t>& direcciones) {
  std::vector<std::string> r;
  for (std::uint32_t red : direcciones) {
    const std::uint32_t a = ntohl(red);
    if ((a >> 24) == 127 || (a >> 16) == 0xa9fe) continue;
    char texto[INET_ADDRSTRLEN] = {};
    in_addr dir{red};
    if (::inet_ntop(AF_INET, &dir, texto, sizeof texto)) r.emplace_back(texto);
  }
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  return r;
}

std::vector<std::string> direcciones_locales() {
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return {};
  std::vector<std::uint32_t> v4;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      v4.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
  }
  ::freeifaddrs(lista);
  return filtrar_direcciones(v4);
}

EstadoEquipo armar_estado_equipo(Estado& e) {
  EstadoEquipo r;
  r.codigo = e.codigo->leer();
  r.servidor = e.servidor.leer();
  const Comparticion c = e.hospedaje().comparticion(e);
  r.por_servicio = c.por_servicio;
  r.compartiendo = c.compartiendo;
  r.siempre = c.siempre;
  r.cuenta = e.cuenta.leer();
  r.con_cuentas = base_api_configurada(e).has_value();
  r.desatendido = e.desatendido.leer();
  r.empresa = e.empresa.leer();
  r.tecnico = e.turno.con([](std::optional<Turno>& t) -> std::optional<Tecnico> {
    if (!t) return std::nullopt;
    return t->tecnico;
  });
  // A company device never shows a personal account.
  if (r.empresa) r.cuenta.reset();
  r.nombre = nucleo::anfitrion::nombre_del_equipo();
  r.id = encuentro::mostrar_id(e.identidad.id);
  r.direcciones = direcciones_locales();
  r.al_iniciar = e.al_iniciar;
  // Elevated here means running as root.
  r.administrador = ::geteuid() == 0;
  r.compartir_al_abrir = e.compartir_al_abrir;
  return r;
}

}  // namespace app
