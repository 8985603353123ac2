// The commands that drive the open viewer session, the connect, and the two small service
// commands. They run on the main thread (conectar alone is a task): each holds the session
// slot only while it hands one message to the session's send thread.

#include <fmt/format.h>

#include "app/comandos.h"
#include "app/despacho/ordenes.h"
#include "app/despacho/sistema.h"
#include "app/estado.h"
#include "encuentro/ids.h"

namespace app::despacho {

namespace fs = std::filesystem;
namespace vi = nucleo::visor;
namespace pr = nucleo::protocolo;

namespace {

constexpr const char* NULO = "null";

Resultado fallo(const nucleo::ErrorNucleo& e) { return std::unexpected(rechazo(vi::describir_error(e))); }
Resultado sin_sesion() { return std::unexpected(rechazo(vi::texto::SIN_SESION)); }

// Whether `ruta` is `base` or lies under it, both already without links and dot parts.
bool dentro_de(const fs::path& ruta, const fs::path& base) {
  auto r = ruta.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (r == ruta.end() || *r != *b) return false;
  }
  return true;
}

}  // namespace

Resultado entrada(Contexto& c, const Entrada& evento) {
  auto m = mensaje_de_entrada(evento);
  if (!m) return NULO;  // a button the host has no message for
  auto& ranura = c.visor.ranura_visor();
  std::lock_guard l(ranura.m);
  if (!ranura.sesion) return sin_sesion();
  if (auto r = vi::enviar_a_sesion(*ranura.sesion, std::move(*m)); !r) return fallo(r.error());
  return NULO;
}

Resultado pedir_clave(Contexto& c) {
  auto& ranura = c.visor.ranura_visor();
  std::lock_guard l(ranura.m);
  if (ranura.sesion) (void)vi::enviar_a_sesion(*ranura.sesion, pr::PedirClave{});
  return NULO;
}

Resultado ctrl_alt_supr(Contexto& c) {
  auto& ranura = c.visor.ranura_visor();
  std::lock_guard l(ranura.m);
  if (!ranura.sesion) return sin_sesion();
  if (auto r = vi::enviar_a_sesion(*ranura.sesion, pr::CtrlAltSupr{}); !r) return fallo(r.error());
  return NULO;
}

Resultado pedir_carpeta(Contexto& c, const std::string& ruta) {
  auto& ranura = c.visor.ranura_visor();
  std::lock_guard l(ranura.m);
  if (!ranura.sesion) return sin_sesion();
  if (auto t = vi::archivos_de_sesion(*ranura.sesion); !t) return fallo(t.error());
  if (auto r = vi::enviar_a_sesion(*ranura.sesion, pr::PedirCarpeta{ruta}); !r) return fallo(r.error());
  return NULO;
}

Resultado traer_archivo(Contexto& c, const std::string& ruta) {
  auto id = vi::traer_archivo(c.visor, ruta);
  if (!id) return std::unexpected(rechazo(id.error()));
  return std::to_string(*id);
}

Resultado cancelar_archivo(Contexto& c, std::uint32_t id) {
  vi::cancelar_archivo(c.visor, id);
  return NULO;
}

Resultado mostrar_archivo(Contexto& c, const std::optional<std::string>& ruta) {
  const fs::path recibidos = c.visor.ubicar_carpeta_recibidos();
  const fs::path objetivo = ruta ? fs::path(*ruta) : recibidos;
  std::error_code ec1, ec2;
  const fs::path real = fs::weakly_canonical(objetivo, ec1);
  const fs::path base = fs::weakly_canonical(recibidos, ec2);
  // What the page names must be something received; no other path of this computer is shown.
  if (ec1 || ec2 || objetivo.empty() || !objetivo.is_absolute() || !dentro_de(real, base)) return NULO;
  std::error_code ec;
  const auto estado = fs::status(real, ec);
  const bool archivo = fs::is_regular_file(estado);
  fs::path mostrado = real;
  if (!archivo && !fs::is_directory(estado) && real.has_parent_path()) mostrado = real.parent_path();
  // The file manager may take a moment to start: the main thread does not wait for it.
  Sistema& s = c.sistema;
  c.tareas.lanzar([&s, mostrado, archivo] { s.mostrar(mostrado, archivo); });
  return NULO;
}

Resultado desconectar(Contexto& c) {
  std::shared_ptr<vi::SesionVisor> sesion;
  {
    auto& ranura = c.visor.ranura_visor();
    std::lock_guard l(ranura.m);
    sesion = std::move(ranura.sesion);
    if (sesion) vi::cerrar_visor(*sesion);
  }
  // Its reader threads end now that the connection is down; they are waited for here.
  sesion.reset();
  return NULO;
}

Resultado servicio_sas(Contexto& c) {
  auto r = c.estado.servicio.enviar_al_servicio("SAS");
  return r && encuentro::recortar_espacios(*r) == "ok" ? "true" : "false";
}

Resultado pedir_permiso(Contexto&, const std::string&) { return NULO; }

Resultado conectar(Contexto& c, vi::PeticionConectar peticion, vi::CanalesPagina canales) {
  auto r = app::conectar(c.estado, std::move(peticion), std::move(canales), c.opciones_visor);
  if (!r) return std::unexpected(Rechazo{std::move(r.error())});
  return std::move(*r);
}

}  // namespace app::despacho
