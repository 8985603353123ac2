#include "app/pases.h"

#include "app/acceso.h"
#include "app/estado.h"
#include "app/turno.h"

namespace app {

namespace {

// A cached ticket still good at `ahora`.
std::optional<std::string> vigente(Celda<std::optional<PaseGuardado>>& cache, std::uint64_t ahora) {
  return cache.con([ahora](std::optional<PaseGuardado>& p) -> std::optional<std::string> {
    if (p && pase_vigente(*p, ahora)) return p->pase;
    return std::nullopt;
  });
}

// "pase" (it goes into the rendezvous lines, so it must be one word of printable ASCII) and
// "vence" of a ticket reply.
std::optional<PaseGuardado> leer_pase(const Json& v) {
  auto pase = campo_texto(v, "pase");
  if (!pase || !es_ficha(*pase) || !v.contains("vence")) return std::nullopt;
  auto vence = entero_sin_signo(v["vence"]);
  if (!vence) return std::nullopt;
  return PaseGuardado{std::move(*pase), *vence};
}

}  // namespace

bool pase_vigente(const PaseGuardado& p, std::uint64_t ahora) {
  // Written so that a time near the top of the range cannot wrap.
  return p.vence > MARGEN_PASE && ahora < p.vence - MARGEN_PASE;
}

std::optional<std::string> obtener_pase(Estado& e) {
  const auto base = base_api_configurada(e);
  if (!base) return std::nullopt;
  if (auto p = vigente(e.pase_cuenta, e.ahora())) return p;
  const auto credencial = e.llavero.leer(*base);
  if (!credencial) return std::nullopt;
  auto r = e.cliente_cuenta.enviar_json(*base + "/pase", *credencial, Json::object());
  if (!r) {
    if (r.error().tipo == ErrorCuenta::NoAutorizado) {
      e.llavero.borrar(*base);
      poner_cuenta(e, std::nullopt);
    }
    return std::nullopt;
  }
  auto pase = leer_pase(*r);
  auto cuenta = r->is_object() && r->contains("cuenta") ? leer_cuenta((*r)["cuenta"]) : std::nullopt;
  if (!pase || !cuenta) return std::nullopt;
  std::string texto = pase->pase;
  e.pase_cuenta.poner(std::move(*pase));
  poner_cuenta(e, std::move(*cuenta));
  return texto;
}

std::optional<std::string> obtener_pase_desatendido(Estado& e, bool empresa) {
  if (!empresa) return obtener_pase(e);
  const auto base = base_api_configurada(e);
  if (!base) return std::nullopt;
  if (auto p = vigente(e.pase_empresa, e.ahora())) return p;
  const auto credencial = leer_credencial_equipo(e.llavero, *base);
  if (!credencial) return std::nullopt;
  auto r = e.cliente_cuenta.enviar_json(*base + "/pase", *credencial, Json::object());
  if (!r) {
    if (r.error().tipo == ErrorCuenta::NoAutorizado) {
      // No longer the company's: a personal device with unattended access off.
      borrar_credencial_equipo(e.llavero, *base);
      borrar_secreto(e.llavero, *base);
      e.llavero.borrar(std::string(ENTRADA_DESATENDIDO));
      e.turno.poner(std::nullopt);
      e.empresa.poner(std::nullopt);
      e.desatendido.poner(false);
      guardar_ajustes(e);
    }
    return std::nullopt;
  }
  auto pase = leer_pase(*r);
  if (!pase) return std::nullopt;
  std::string texto = pase->pase;
  e.pase_empresa.poner(std::move(*pase));
  if (r->is_object() && r->contains("empresa")) {
    if (auto nueva = leer_empresa((*r)["empresa"])) {
      const bool cambio = e.empresa.con([&](std::optional<Empresa>& actual) {
        if (actual == nueva) return false;
        actual = std::move(nueva);
        return true;
      });
      if (cambio) guardar_ajustes(e);
    }
  }
  return texto;
}

}  // namespace app
