#include "app/pagina.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/json.h"

namespace app {

namespace {

using Ordenado = nlohmann::ordered_json;
using Json = nlohmann::json;

Ordenado o_nulo(const std::optional<std::string>& t) { return t ? Ordenado(*t) : Ordenado(nullptr); }

Ordenado cuenta_json(const Cuenta& c) {
  Ordenado j = Ordenado::object();
  j["correo"] = c.correo;
  return j;
}

Ordenado empresa_json(const Empresa& e) {
  Ordenado j = Ordenado::object();
  j["nombre"] = e.nombre;
  j["grupo"] = o_nulo(e.grupo);
  return j;
}

Ordenado tecnico_json(const Tecnico& t) {
  Ordenado j = Ordenado::object();
  j["correo"] = t.correo;
  j["rol"] = t.rol;
  j["empresa"] = t.empresa;
  j["vence"] = t.vence;
  return j;
}

// The nearest float, infinities past its range as a cast of the wider type would give.
float a_float(double d) {
  constexpr double mitad_hacia_inf = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::fabs(d) >= mitad_hacia_inf) return std::signbit(d) ? -INFINITY : INFINITY;
  if (std::fabs(d) > FLT_MAX) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

// The members of one variant, read from the parsed object.
class Miembros {
 public:
  Miembros(const Json& objeto, const json::Leido& leido) : o_(objeto), leido_(leido) {}

  std::expected<const Json*, std::string> campo(const char* nombre) const {
    if (leido_.repetida(std::string("/") + nombre)) return std::unexpected(fmt::format("campo repetido `{}`", nombre));
    auto it = o_.find(nombre);
    if (it == o_.end()) return std::unexpected(fmt::format("falta el campo `{}`", nombre));
    return &*it;
  }
  std::expected<float, std::string> numero(const char* nombre) const {
    auto c = campo(nombre);
    if (!c) return std::unexpected(c.error());
    const Json& v = **c;
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float()) return a_float(v.get<double>());
    return std::unexpected(fmt::format("`{}` tiene que ser un número", nombre));
  }
  template <typename T>
  std::expected<T, std::string> entero(const char* nombre) const {
    auto c = campo(nombre);
    if (!c) return std::unexpected(c.error());
    const Json& v = **c;
    constexpr auto min = std::numeric_limits<T>::min();
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
      return static_cast<T>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= min &&
        v.get<std::int64_t>() <= max) {
      return static_cast<T>(v.get<std::int64_t>());
    }
    return std::unexpected(fmt::format("`{}` tiene que ser un entero de {} a {}", nombre, min, max));
  }
  std::expected<bool, std::string> booleano(const char* nombre) const {
    auto c = campo(nombre);
    if (!c) return std::unexpected(c.error());
    if (!(*c)->is_boolean()) return std::unexpected(fmt::format("`{}` tiene que ser true o false", nombre));
    return (*c)->get<bool>();
  }
  std::expected<std::string, std::string> texto(const char* nombre) const {
    auto c = campo(nombre);
    if (!c) return std::unexpected(c.error());
    if (!(*c)->is_string()) return std::unexpected(fmt::format("`{}` tiene que ser texto", nombre));
    return (*c)->get<std::string>();
  }

 private:
  const Json& o_;
  const json::Leido& leido_;
};

}  // namespace

// ---- status snapshot

std::string escribir_estado_equipo(const EstadoEquipo& e) {
  Ordenado j = Ordenado::object();
  j["nombre"] = e.nombre;
  j["id"] = e.id;
  j["direcciones"] = e.direcciones;
  j["puerto"] = e.puerto;
  j["codigo"] = e.codigo;
  j["servidor"] = e.servidor;
  j["compartiendo"] = e.compartiendo;
  j["porServicio"] = e.por_servicio;
  j["siempre"] = e.siempre;
  j["sistema"] = std::string(SISTEMA);
  j["cuenta"] = e.cuenta ? cuenta_json(*e.cuenta) : Ordenado(nullptr);
  j["conCuentas"] = e.con_cuentas;
  j["desatendido"] = e.desatendido;
  j["empresa"] = e.empresa ? empresa_json(*e.empresa) : Ordenado(nullptr);
  j["tecnico"] = e.tecnico ? tecnico_json(*e.tecnico) : Ordenado(nullptr);
  j["alIniciar"] = e.al_iniciar;
  j["administrador"] = e.administrador;
  j["compartirAlAbrir"] = e.compartir_al_abrir;
  return json::compacto(j);
}

std::string escribir_cuenta(const Cuenta& c) { return json::compacto(cuenta_json(c)); }

// ---- input

std::expected<Entrada, std::string> leer_entrada(std::string_view texto) {
  const json::Leido leido = json::leer(texto);
  const Json& v = leido.valor;
  if (v.is_discarded()) return std::unexpected(fmt::format("el evento no es JSON: {}", leido.error));
  if (!v.is_object()) return std::unexpected("el evento tiene que ser un objeto");
  const Miembros m(v, leido);
  auto tipo = m.texto("tipo");
  if (!tipo) return std::unexpected(tipo.error());
  if (*tipo == "raton") {
    auto x = m.numero("x");
    if (!x) return std::unexpected(x.error());
    auto y = m.numero("y");
    if (!y) return std::unexpected(y.error());
    return entrada::Raton{*x, *y};
  }
  if (*tipo == "boton") {
    auto b = m.entero<std::uint8_t>("boton");
    if (!b) return std::unexpected(b.error());
    auto p = m.booleano("presionado");
    if (!p) return std::unexpected(p.error());
    return entrada::Boton{*b, *p};
  }
  if (*tipo == "rueda") {
    auto dx = m.entero<std::int16_t>("dx");
    if (!dx) return std::unexpected(dx.error());
    auto dy = m.entero<std::int16_t>("dy");
    if (!dy) return std::unexpected(dy.error());
    return entrada::Rueda{*dx, *dy};
  }
  if (*tipo == "tecla") {
    auto c = m.texto("codigo");
    if (!c) return std::unexpected(c.error());
    auto p = m.booleano("presionado");
    if (!p) return std::unexpected(p.error());
    return entrada::Tecla{std::move(*c), *p};
  }
  return std::unexpected(
      fmt::format("tipo de evento desconocido «{}»: se esperaba raton, boton, rueda o tecla", *tipo));
}

std::optional<nucleo::protocolo::Mensaje> mensaje_de_entrada(const Entrada& e) {
  namespace pr = nucleo::protocolo;
  if (const auto* r = std::get_if<entrada::Raton>(&e)) return pr::Raton{r->x, r->y};
  if (const auto* b = std::get_if<entrada::Boton>(&e)) {
    if (b->boton > 2) return std::nullopt;
    return pr::Boton{static_cast<pr::BotonRaton>(b->boton), b->presionado};
  }
  if (const auto* r = std::get_if<entrada::Rueda>(&e)) return pr::Rueda{r->dx, r->dy};
  const auto& t = std::get<entrada::Tecla>(e);
  return pr::Tecla{t.codigo, t.presionado};
}

// ---- service summary

std::string escribir_resumen_servicio(const std::optional<ResumenServicio>& r) {
  if (!r) return "null";
  Ordenado j = Ordenado::object();
  j["codigo"] = r->codigo;
  j["visor"] = o_nulo(r->visor);
  j["servidor"] = o_nulo(r->servidor);
  j["detalle"] = r->detalle;
  return json::compacto(j);
}

// ---- host notices

std::optional<std::string_view> validar_estado_servidor(std::string_view texto) {
  using T = encuentro::cliente::EstadoServidor::Tipo;
  for (T t : {T::Conectando, T::EnLinea, T::SinConexion, T::Rechazado}) {
    const std::string_view nombre = encuentro::cliente::nombre_de_estado(t);
    if (texto == nombre) return nombre;
  }
  return std::nullopt;
}

std::string_view nombre_de_motivo(nucleo::protocolo::MotivoBloqueo m) {
  using M = nucleo::protocolo::MotivoBloqueo;
  switch (m) {
    case M::Ninguno: return "ninguno";
    case M::Administrador: return "administrador";
    case M::Protegida: return "protegida";
  }
  return "ninguno";
}

std::string escribir_aviso(const nucleo::anfitrion::EventoAnfitrion& e) {
  namespace ev = nucleo::anfitrion::evento;
  using T = encuentro::cliente::EstadoServidor::Tipo;
  Ordenado j = Ordenado::object();
  std::visit(
      [&j](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ev::Conectado>) {
          j["tipo"] = "conectado";
          j["visor"] = a.visor;
          j["direccion"] = a.direccion;
        } else if constexpr (std::is_same_v<A, ev::Desconectado>) {
          j["tipo"] = "desconectado";
          j["visor"] = a.visor;
          j["motivo"] = a.motivo;
        } else if constexpr (std::is_same_v<A, ev::Rechazado>) {
          j["tipo"] = "rechazado";
          j["direccion"] = a.direccion;
          j["motivo"] = a.motivo;
        } else if constexpr (std::is_same_v<A, ev::CodigoNuevo>) {
          j["tipo"] = "codigoNuevo";
          j["codigo"] = a.codigo;
        } else if constexpr (std::is_same_v<A, ev::Servidor>) {
          j["tipo"] = "servidor";
          j["estado"] = std::string(encuentro::cliente::nombre_de_estado(a.estado.tipo));
          const bool con_texto = a.estado.tipo == T::SinConexion || a.estado.tipo == T::Rechazado;
          j["detalle"] = con_texto ? a.estado.texto : std::string();
        } else if constexpr (std::is_same_v<A, ev::ArchivoRecibido>) {
          j["tipo"] = "archivoRecibido";
          j["visor"] = a.visor;
          j["nombre"] = a.nombre;
          j["ruta"] = a.ruta;
        } else if constexpr (std::is_same_v<A, ev::ArchivoLlevado>) {
          j["tipo"] = "archivoLlevado";
          j["visor"] = a.visor;
          j["nombre"] = a.nombre;
        } else {
          static_assert(std::is_same_v<A, ev::Bloqueo>);
          j["tipo"] = "bloqueo";
          j["motivo"] = std::string(nombre_de_motivo(a.motivo));
        }
      },
      e);
  return json::compacto(j);
}

}  // namespace app
