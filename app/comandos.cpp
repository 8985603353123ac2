#include "app/comandos.h"

#include <fmt/format.h>

#include "app/acceso.h"
#include "app/equipos.h"
#include "app/estado.h"
#include "app/instantanea.h"
#include "app/json.h"
#include "app/servicios_visor.h"
#include "app/turno.h"
#include "encuentro/cliente/peticiones.h"
#include "encuentro/cliente/runtime.h"
#include "encuentro/ids.h"

namespace app {

namespace {

std::string cadena(std::string_view t) { return json::compacto(nlohmann::ordered_json(std::string(t))); }

std::string recortado(std::string_view t) { return std::string(encuentro::recortar_espacios(t)); }

std::unexpected<std::string> falla(std::string_view t) { return std::unexpected(std::string(t)); }

std::string instantanea(Estado& e) { return escribir_estado_equipo(armar_estado_equipo(e)); }

Respuesta responder_paso_acceso(const ResultadoAcceso& r) {
  if (!r) return std::unexpected(r.error());
  return escribir_paso_acceso(*r);
}

}  // namespace

// ---- sign-in

Respuesta pedir_codigo(Estado& e, std::string_view correo) {
  const auto base = base_api_configurada(e);
  if (!base) return falla(texto::SIN_CUENTAS);
  Json cuerpo = Json::object();
  cuerpo["correo"] = recortado(correo);
  auto r = e.cliente_cuenta.enviar_json(*base + "/acceso", std::nullopt, cuerpo);
  if (!r) return std::unexpected(describir_error_cuenta(r.error()));
  return cadena(campo_texto(*r, "message").value_or(std::string(texto::CODIGO_MANDADO)));
}

Respuesta entrar(Estado& e, std::string_view correo, const std::string& clave,
                 const std::optional<std::string>& factor) {
  return responder_paso_acceso(entrar_a_cuenta(e, correo, clave, factor));
}

Respuesta elegir_clave(Estado& e, std::string_view correo, const std::string& codigo, const std::string& clave,
                       const std::optional<std::string>& factor, bool terminos, bool novedades) {
  return responder_paso_acceso(verificar_acceso(e, correo, codigo, clave, factor, terminos, novedades));
}

Respuesta salir(Estado& e) {
  // The account ticket goes first: a sign-out that stops at unattended access leaves no
  // ticket of the account to call with.
  e.pase_cuenta.poner(std::nullopt);
  if (e.desatendido.leer()) {
    if (auto r = e.hospedaje().apagar_desatendido(e); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto base = base_api_configurada(e)) e.llavero.borrar(*base);
  // Again: a fetch may have filled it before the credential went.
  e.pase_cuenta.poner(std::nullopt);
  poner_cuenta(e, std::nullopt);
  return instantanea(e);
}

// ---- company and shift

Respuesta inscribir(Estado& e, std::string_view codigo) {
  if (e.desatendido.leer()) return falla(texto::YA_DESATENDIDO);
  const auto base = base_api_configurada(e);
  if (!base) return falla(texto::SIN_CUENTAS);
  Json cuerpo = equipo_para_el_servidor();
  cuerpo["anfitrion"] = e.identidad.id;
  cuerpo["codigo"] = recortado(codigo);
  auto r = e.cliente_cuenta.enviar_json(*base + "/inscribir", std::nullopt, cuerpo);
  if (!r) return std::unexpected(describir_error_cuenta(r.error()));
  auto credencial = campo_texto(*r, "credencial");
  auto secreto = campo_texto(*r, "secreto");
  auto empresa = r->is_object() && r->contains("empresa") ? leer_empresa((*r)["empresa"]) : std::nullopt;
  // The credential goes into headers and both go into the service's credential text: a value
  // that could break a line there is no usable reply.
  if (!credencial || !es_ficha(*credencial) || !secreto || !es_secreto(*secreto) || !empresa) {
    return std::unexpected(describir_error_cuenta(ErrorCuenta{ErrorCuenta::SinRespuesta, {}}));
  }
  if (auto g = e.llavero.guardar(entrada_equipo(*base), *credencial); !g) return std::unexpected(std::move(g.error()));
  if (auto g = guardar_secreto(e.llavero, *base, *secreto); !g) return std::unexpected(std::move(g.error()));
  e.empresa.poner(std::move(*empresa));
  e.desatendido.poner(true);
  e.pase_empresa.poner(std::nullopt);
  guardar_ajustes(e);
  e.hospedaje().iniciar_con_la_sesion(true);
  if (auto v = e.hospedaje().volver_a_compartir(e); !v) return std::unexpected(std::move(v.error()));
  return instantanea(e);
}

Respuesta abrir_turno(Estado& e, std::string_view correo, const std::string& clave,
                      const std::optional<std::string>& factor) {
  auto r = iniciar_turno(e, correo, clave, factor);
  if (!r) return std::unexpected(std::move(r.error()));
  return escribir_paso_turno(*r);
}

Respuesta cerrar_turno(Estado& e) {
  // Out of the state before the server hears of it: while the request runs, or when it fails,
  // nothing of the shift can be used, and a shift opened meanwhile is not the one closed.
  const std::optional<Turno> turno = e.turno.tomar();
  if (turno) {
    const auto base = base_api_configurada(e);
    const auto credencial = base ? leer_credencial_equipo(e.llavero, *base) : std::nullopt;
    if (credencial) {
      PeticionCuenta p;
      p.metodo = Metodo::Delete;
      p.url = *base + "/turno";
      p.credencial = *credencial;
      p.turno = turno->token;
      (void)e.cliente_cuenta.pedir(p);
    }
  }
  return instantanea(e);
}

// ---- own devices and presence

Respuesta equipos_propios(Estado& e, const EmitirEvento& emitir) {
  const auto base = base_api_configurada(e);
  if (!base) return falla(texto::SIN_CUENTAS);
  PeticionCuenta p;
  p.metodo = Metodo::Get;
  if (tiene_empresa(e)) {
    auto turno = obtener_turno(e);
    if (!turno) return "[]";
    p.url = *base + "/turno/equipos";
    p.credencial = std::move(turno->credencial);
    p.turno = std::move(turno->token);
  } else {
    auto credencial = e.llavero.leer(*base);
    if (!credencial) return "[]";
    p.url = *base + "/desatendidos";
    p.credencial = std::move(*credencial);
  }
  auto r = leer_respuesta(e.cliente_cuenta.pedir(p));
  if (!r) {
    if (p.turno) {
      olvidar_turno_si_cerrado(e, r.error().tipo);
      if (r.error().tipo == ErrorCuenta::TurnoCerrado) {
        if (emitir) emitir("turno-cerrado", cadena(r.error().mensaje));
        return "[]";
      }
    }
    return std::unexpected(describir_error_cuenta(r.error()));
  }
  std::vector<EquipoEnPagina> lista;
  for (auto& equipo : leer_equipos(*r)) {
    if (equipo.id == e.identidad.id) continue;
    const bool recordada = clave_recordada(e.llavero, equipo.id).has_value();
    lista.push_back({std::move(equipo), recordada});
  }
  return escribir_equipos(lista);
}

Respuesta renombrar_propio(Estado& e, std::string_view id_texto, std::string_view nombre) {
  const auto id = encuentro::leer_id(id_texto);
  if (!id) return falla(texto::ID_INEXISTENTE);
  const auto base = base_api_configurada(e);
  if (!base) return falla(texto::SIN_CUENTAS);
  auto credencial = e.llavero.leer(*base);
  if (!credencial) return falla(texto::PRIMERO_ENTRA);
  const std::string limpio = recortado(nombre);
  PeticionCuenta p;
  p.metodo = Metodo::Patch;
  p.url = fmt::format("{}/desatendidos/{}", *base, *id);
  p.credencial = std::move(*credencial);
  p.cuerpo = Json{{"nombre", limpio}};
  auto r = leer_respuesta(e.cliente_cuenta.pedir(p));
  if (!r) return std::unexpected(describir_error_cuenta(r.error()));
  return cadena(campo_texto(*r, "nombre").value_or(limpio));
}

std::string en_linea(Estado& e, const std::vector<std::string>& ids) {
  const auto servidor = servidor_configurado(e);
  if (!servidor) return "[]";
  std::vector<encuentro::IdEquipo> leidos;
  for (const auto& t : ids) {
    if (auto id = encuentro::leer_id(t)) leidos.push_back(*id);
  }
  if (leidos.empty()) return "[]";
  auto r = encuentro::cliente::esperar_tarea_red(encuentro::cliente::consultar_en_linea(*servidor, std::move(leidos)));
  nlohmann::ordered_json lista = nlohmann::ordered_json::array();
  if (r) {
    for (auto id : *r) lista.push_back(encuentro::mostrar_id(id));
  }
  return json::compacto(lista);
}

// ---- viewer

std::expected<std::string, std::string> conectar(Estado& e, nucleo::visor::PeticionConectar peticion,
                                                 nucleo::visor::CanalesPagina canales,
                                                 const nucleo::visor::OpcionesVisor& opciones) {
  ServiciosVisor servicios(e);
  auto r = nucleo::visor::abrir_sesion_visor(servicios, std::move(peticion), std::move(canales), opciones);
  if (!r) return std::unexpected(r.error().json());
  return r->json();
}

}  // namespace app
