#include "app/turno.h"

#include "app/estado.h"
#include "app/instantanea.h"
#include "app/json.h"
#include "encuentro/ids.h"

namespace app {

ResultadoTurno iniciar_turno(Estado& e, std::string_view correo, const std::string& clave,
                             const std::optional<std::string>& factor) {
  const auto base = base_api_configurada(e);
  if (!base) return std::unexpected(std::string(texto::SIN_CUENTAS));
  const auto credencial = leer_credencial_equipo(e.llavero, *base);
  if (!credencial) return std::unexpected(std::string(texto::SIN_EMPRESA));
  Json cuerpo = Json::object();
  cuerpo["correo"] = std::string(encuentro::recortar_espacios(correo));
  cuerpo["clave"] = clave;
  cuerpo["factor"] = factor ? Json(*factor) : Json(nullptr);
  auto r = e.cliente_cuenta.enviar_json(*base + "/turno/abrir", *credencial, cuerpo);
  if (!r) {
    switch (r.error().tipo) {
      // The server no longer knows this device; the membership itself is dropped by the
      // company ticket fetch when that gets its 401 too.
      case ErrorCuenta::NoAutorizado: return std::unexpected(std::string(texto::YA_NO_ES_DE_LA_EMPRESA));
      case ErrorCuenta::Factor: return acceso::Factor{r.error().mensaje};
      case ErrorCuenta::ActivarFactor: return acceso::ActivarFactor{r.error().mensaje};
      default: return std::unexpected(describir_error_cuenta(r.error()));
    }
  }
  const Json& v = *r;
  auto token = campo_texto(v, "token");
  const Json* tecnico = v.is_object() && v.contains("tecnico") ? &v["tecnico"] : nullptr;
  auto t_correo = tecnico ? campo_texto(*tecnico, "correo") : std::nullopt;
  auto t_empresa = tecnico ? campo_texto(*tecnico, "empresa") : std::nullopt;
  // The token goes into the "X-Turno" header of every request of the shift.
  if (!token || !es_ficha(*token) || !t_correo || !t_empresa) {
    return std::unexpected(describir_error_cuenta(ErrorCuenta{ErrorCuenta::SinRespuesta, {}}));
  }
  Turno nuevo;
  nuevo.token = std::move(*token);
  nuevo.tecnico.correo = std::move(*t_correo);
  nuevo.tecnico.rol = campo_texto(*tecnico, "rol").value_or("");
  nuevo.tecnico.empresa = std::move(*t_empresa);
  nuevo.tecnico.vence = tecnico->contains("vence") ? entero_sin_signo((*tecnico)["vence"]).value_or(0) : 0;
  e.turno.poner(std::move(nuevo));
  return turno::Listo{armar_estado_equipo(e)};
}

std::optional<nucleo::visor::TurnoAbierto> obtener_turno(Estado& e) {
  auto token = e.turno.con([](std::optional<Turno>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return t->token;
  });
  if (!token) return std::nullopt;
  auto base = base_api_configurada(e);
  if (!base) return std::nullopt;
  auto credencial = leer_credencial_equipo(e.llavero, *base);
  if (!credencial) return std::nullopt;
  return nucleo::visor::TurnoAbierto{std::move(*base), std::move(*credencial), std::move(*token)};
}

void olvidar_turno_si_cerrado(Estado& e, int tipo) {
  if (tipo == ErrorCuenta::NoAutorizado || tipo == ErrorCuenta::TurnoCerrado) e.turno.poner(std::nullopt);
}

bool tiene_empresa(Estado& e) { return e.empresa.leer().has_value(); }

std::optional<Empresa> leer_empresa(const Json& v) {
  auto nombre = campo_texto(v, "nombre");
  if (!nombre) return std::nullopt;
  return Empresa{std::move(*nombre), campo_texto(v, "grupo")};
}

std::string escribir_paso_turno(const PasoTurno& p) {
  if (const auto* l = std::get_if<turno::Listo>(&p)) {
    return "{\"paso\":\"listo\",\"equipo\":" + escribir_estado_equipo(l->equipo) + "}";
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (const auto* f = std::get_if<acceso::Factor>(&p)) {
    j["paso"] = "factor";
    j["mensaje"] = f->mensaje;
  } else {
    j["paso"] = "activarFactor";
    j["mensaje"] = std::get<acceso::ActivarFactor>(p).mensaje;
  }
  return json::compacto(j);
}

}  // namespace app
