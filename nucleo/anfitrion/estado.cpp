// The shared host state: configuration, access code, failure counters, session list.

#include <sodium.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "encuentro/ids.h"
#include "nucleo/anfitrion.h"

namespace nucleo::anfitrion {

namespace reloj = std::chrono;

std::string quitar_local(std::string nombre) {
  constexpr std::string_view LOCAL = ".local";
  while (nombre.size() >= LOCAL.size() &&
         std::string_view(nombre).substr(nombre.size() - LOCAL.size()) == LOCAL) {
    nombre.resize(nombre.size() - LOCAL.size());
  }
  return nombre;
}

std::string nombre_del_equipo() {
  char nombre[HOST_NAME_MAX + 1] = {};
  if (gethostname(nombre, sizeof nombre - 1) != 0) return {};
  std::string t(nombre);
  // The kernel keeps bytes; replace what is not UTF-8 rather than pass it on.
  if (!protocolo::es_utf8(t)) {
    for (char& c : t) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  return quitar_local(std::move(t));
}

Configuracion crear_configuracion() {
  Configuracion c;
  c.nombre = nombre_del_equipo();
  return c;
}

Resultado<void> revisar_configuracion(const Configuracion& c) {
  if (c.ancho_maximo < 2) {
    return std::unexpected(ErrorNucleo::codificacion(
        fmt::format("el ancho máximo {} no sirve: tiene que ser al menos 2", c.ancho_maximo)));
  }
  if (c.cuadros_por_segundo > CUADROS_POR_SEGUNDO_MAXIMO) {
    return std::unexpected(ErrorNucleo::codificacion(
        fmt::format("{} cuadros por segundo no se pueden dar: el máximo es {}",
                    c.cuadros_por_segundo, CUADROS_POR_SEGUNDO_MAXIMO)));
  }
  if (c.kbps_h264 == 0) {
    return std::unexpected(
        ErrorNucleo::codificacion("una tasa de 0 kbit/s no sirve para mandar video"));
  }
  if (c.desatendido && c.desatendido->secreto && c.desatendido->secreto->size() < 16) {
    return std::unexpected(
        ErrorNucleo::rechazado("el secreto de la empresa tiene que tener al menos 16 bytes"));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> decodificar_secreto(std::string_view texto) {
  auto bytes = encuentro::desde_hex(encuentro::recortar_espacios(texto));
  if (!bytes || bytes->size() < 16) return std::nullopt;
  return bytes;
}

std::string sortear_codigo() {
  if (sodium_init() < 0) std::abort();
  return fmt::format("{:06}", randombytes_uniform(1000000));
}

std::string CodigoCompartido::leer() const {
  std::lock_guard l(m_);
  return codigo_;
}

void CodigoCompartido::poner(std::string codigo) {
  std::lock_guard l(m_);
  codigo_ = std::move(codigo);
}

Anfitrion::~Anfitrion() {
  // Each session thread holds a share, so the last one may be the thread running this.
  for (auto& h : sesiones) {
    if (!h.hilo.joinable()) continue;
    if (h.hilo.get_id() == std::this_thread::get_id()) h.hilo.detach();
    else h.hilo.join();
  }
}

Resultado<std::shared_ptr<Anfitrion>> crear_anfitrion(Configuracion configuracion,
                                                      std::string codigo, Tiempos tiempos) {
  if (auto r = revisar_configuracion(configuracion); !r) return std::unexpected(r.error());
  auto a = std::make_shared<Anfitrion>();
  a->configuracion = std::move(configuracion);
  a->codigo_actual = std::make_shared<CodigoCompartido>(std::move(codigo));
  a->tiempos = tiempos;
  return a;
}

void avisar(const Anfitrion& a, const EventoAnfitrion& e) {
  if (a.gancho_eventos) a.gancho_eventos(e);
}

void contar_fallo_codigo(Anfitrion& a) {
  if (a.fallos_codigo.fetch_add(1) < 4) return;
  a.fallos_codigo.store(0);
  std::string nuevo = sortear_codigo();
  a.codigo_actual->poner(nuevo);
  {
    // Renewing alone would leave a guesser a fresh million codes every five tries.
    std::lock_guard l(a.m_freno);
    const auto freno = a.freno_siguiente.count() == 0 ? a.tiempos.freno_codigo : a.freno_siguiente;
    a.frenado_hasta = reloj::steady_clock::now() + freno;
    a.freno_siguiente = std::min(freno * 2, a.tiempos.freno_codigo_maximo);
  }
  avisar(a, evento::CodigoNuevo{std::move(nuevo)});
}

void contar_fallo_clave(Anfitrion& a) {
  if (a.fallos_clave.fetch_add(1) < 4) return;
  a.fallos_clave.store(0);
  std::lock_guard l(a.m_bloqueado);
  a.bloqueado_hasta = reloj::steady_clock::now() + a.tiempos.bloqueo_clave;
}

bool bloqueado_ahora(Anfitrion& a) {
  std::lock_guard l(a.m_bloqueado);
  return a.bloqueado_hasta && reloj::steady_clock::now() < *a.bloqueado_hasta;
}

bool frenado_ahora(Anfitrion& a) {
  std::lock_guard l(a.m_freno);
  return a.frenado_hasta && reloj::steady_clock::now() < *a.frenado_hasta;
}

void detener(Anfitrion& a) { a.detenido.store(true); }

void esperar_sesiones(Anfitrion& a) {
  while (true) {
    std::vector<HiloSesion> hilos;
    {
      std::lock_guard l(a.m_sesiones);
      hilos.swap(a.sesiones);
    }
    if (hilos.empty()) return;
    for (auto& h : hilos) {
      if (h.hilo.joinable() && h.hilo.get_id() != std::this_thread::get_id()) h.hilo.join();
      else if (h.hilo.joinable()) h.hilo.detach();
    }
  }
}

}  // namespace nucleo::anfitrion
