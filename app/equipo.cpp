#include "app/equipo.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "app/estado.h"
#include "app/sincronia.h"

namespace app {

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
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), &s->sin_addr.s_addr, 4);
    v4.push_back(a);
  }
  ::freeifaddrs(lista);
  return filtrar_direcciones(v4);
}

bool es_administrador() {
  static const bool administrador = ::geteuid() == 0;
  return administrador;
}

EstadoEquipo armar_estado_equipo(Estado& e) {
  EstadoEquipo r;
  r.codigo = e.codigo->leer();
  r.servidor = e.servidor.leer();
  r.por_servicio = e.servicio.servicio_activo();
  if (r.por_servicio) {
    r.siempre = parte_secreta(e).has_value() && !e.credencial_rechazada.leer();
    r.compartiendo = r.siempre || e.por_servicio.leer();
  } else {
    // A start or stop in progress holds the slot: the state before it stands until it ends.
    auto hay = e.anfitrion.intentar_con([](std::optional<ManejoAnfitrion>& m) { return m.has_value(); });
    if (hay) e.anfitrion_visto.store(*hay);
    r.compartiendo = hay.value_or(e.anfitrion_visto.load());
  }
  r.cuenta = e.cuenta.leer();
  r.con_cuentas = base_api_configurada(e).has_value();
  r.desatendido = e.desatendido.leer();
  r.empresa = e.empresa.leer();
  if (auto t = e.turno.leer()) r.tecnico = t->tecnico;
  if (r.empresa) r.cuenta.reset();
  r.nombre = nucleo::anfitrion::nombre_del_equipo();
  r.id = encuentro::mostrar_id(e.identidad.id);
  r.direcciones = direcciones_locales();
  r.puerto = PUERTO_LOCAL;
  r.al_iniciar = e.al_iniciar;
  r.administrador = es_administrador();
  r.compartir_al_abrir = e.compartir_al_abrir;
  return r;
}

}  // namespace app
