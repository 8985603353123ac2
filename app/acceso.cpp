#include "app/acceso.h"

#include "app/estado.h"
#include "app/json.h"
#include "app/pagina.h"
#include "encuentro/ids.h"
#include "nucleo/anfitrion.h"

namespace app {

namespace {

Json factor_json(const std::optional<std::string>& factor) { return factor ? Json(*factor) : Json(nullptr); }

ResultadoAcceso sin_respuesta() { return std::unexpected(describir_error_cuenta(ErrorCuenta{ErrorCuenta::SinRespuesta, {}})); }

// The steps both sign-ins share once the body is built.
ResultadoAcceso pedir_acceso(Estado& e, const std::string& base, const char* ruta, const Json& cuerpo) {
  auto r = e.cliente_cuenta.enviar_json(base + ruta, std::nullopt, cuerpo);
  if (!r) return convertir_error_cuenta(r.error());
  auto acceso = leer_acceso(*r);
  if (!acceso) return sin_respuesta();
  return guardar_sesion_cuenta(e, base, acceso->first, acceso->second);
}

}  // namespace

Json equipo_para_el_servidor() {
  Json j = Json::object();
  j["nombre"] = nucleo::anfitrion::nombre_del_equipo();
  j["sistema"] = std::string(SISTEMA);
  return j;
}

ResultadoAcceso entrar_a_cuenta(Estado& e, std::string_view correo, const std::string& clave,
                                const std::optional<std::string>& factor) {
  const auto base = base_api_configurada(e);
  if (!base) return std::unexpected(std::string(texto::SIN_CUENTAS));
  Json cuerpo = Json::object();
  cuerpo["correo"] = std::string(encuentro::recortar_espacios(correo));
  cuerpo["clave"] = clave;
  cuerpo["factor"] = factor_json(factor);
  cuerpo["equipo"] = equipo_para_el_servidor();
  return pedir_acceso(e, *base, "/acceso/entrar", cuerpo);
}

ResultadoAcceso verificar_acceso(Estado& e, std::string_view correo, const std::string& codigo,
                                 const std::string& clave, const std::optional<std::string>& factor,
                                 bool terminos, bool novedades) {
  const auto base = base_api_configurada(e);
  if (!base) return std::unexpected(std::string(texto::SIN_CUENTAS));
  Json cuerpo = Json::object();
  cuerpo["correo"] = std::string(encuentro::recortar_espacios(correo));
  cuerpo["codigo"] = codigo;
  cuerpo["clave"] = clave;
  cuerpo["factor"] = factor_json(factor);
  cuerpo["terminos"] = terminos;
  cuerpo["novedades"] = novedades;
  cuerpo["equipo"] = equipo_para_el_servidor();
  return pedir_acceso(e, *base, "/acceso/verificar", cuerpo);
}

std::optional<Cuenta> leer_cuenta(const Json& v) {
  auto correo = campo_texto(v, "correo");
  if (!correo) return std::nullopt;
  return Cuenta{std::move(*correo)};
}

std::optional<std::pair<std::string, Cuenta>> leer_acceso(const Json& v) {
  auto credencial = campo_texto(v, "credencial");
  // It goes into every "Authorization" header and into the service's credential text.
  if (!credencial || !es_ficha(*credencial)) return std::nullopt;
  if (!v.contains("cuenta")) return std::nullopt;
  auto cuenta = leer_cuenta(v["cuenta"]);
  if (!cuenta) return std::nullopt;
  return std::pair{std::move(*credencial), std::move(*cuenta)};
}

ResultadoAcceso guardar_sesion_cuenta(Estado& e, const std::string& base, const std::string& credencial,
                                      const Cuenta& cuenta) {
  if (auto g = e.llavero.guardar(base, credencial); !g) return std::unexpected(std::move(g.error()));
  e.pase_cuenta.poner(std::nullopt);
  poner_cuenta(e, cuenta);
  return acceso::Listo{cuenta};
}

ResultadoAcceso convertir_error_cuenta(const ErrorCuenta& error) {
  switch (error.tipo) {
    case ErrorCuenta::Terminos: return acceso::Terminos{};
    case ErrorCuenta::Factor: return acceso::Factor{error.mensaje};
    case ErrorCuenta::ActivarFactor: return acceso::ActivarFactor{error.mensaje};
    default: return std::unexpected(describir_error_cuenta(error));
  }
}

void poner_cuenta(Estado& e, std::optional<Cuenta> cuenta) {
  const bool cambio = e.cuenta.con([&](std::optional<Cuenta>& actual) {
    if (actual == cuenta) return false;
    actual = std::move(cuenta);
    return true;
  });
  if (cambio) guardar_ajustes(e);
}

std::string escribir_paso_acceso(const PasoAcceso& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::string cuenta;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, acceso::Listo>) {
          j["paso"] = "listo";
          cuenta = escribir_cuenta(v.cuenta);
        } else if constexpr (std::is_same_v<V, acceso::Terminos>) {
          j["paso"] = "terminos";
        } else if constexpr (std::is_same_v<V, acceso::Factor>) {
          j["paso"] = "factor";
          j["mensaje"] = v.mensaje;
        } else {
          j["paso"] = "activarFactor";
          j["mensaje"] = v.mensaje;
        }
      },
      p);
  std::string texto = json::compacto(j);
  // The account as the page gets it everywhere, written by its own writer.
  if (!cuenta.empty()) texto.insert(texto.size() - 1, ",\"cuenta\":" + cuenta);
  return texto;
}

}  // namespace app
