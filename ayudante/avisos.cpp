#include "ayudante/avisos.h"

#include <fmt/format.h>

#include "plataforma/texto.h"

namespace ayudante {

namespace an = nucleo::anfitrion;
namespace ev = nucleo::anfitrion::evento;
using encuentro::cliente::EstadoServidor;
using nucleo::protocolo::MotivoBloqueo;

namespace {

// The code point at `i` and the length of its UTF-8 sequence (the text is valid UTF-8).
char32_t leer(std::string_view t, std::size_t i, std::size_t& largo) {
  const auto c = static_cast<unsigned char>(t[i]);
  largo = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (largo == 1) return c;
  char32_t v = c & (0x7F >> largo);
  for (std::size_t k = 1; k < largo; ++k) v = v << 6 | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  return v;
}

bool es_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string entre_comillas(std::string_view bruto) {
  const std::string t = plataforma::utf8_con_reemplazo(bruto);
  std::string r = "\"";
  for (std::size_t i = 0; i < t.size();) {
    std::size_t largo = 1;
    const char32_t c = leer(t, i, largo);
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '"': r += "\\\""; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      case '\n': r += "\\n"; break;
      case '\0': r += "\\0"; break;
      default:
        if (es_control(c)) r += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else r.append(t, i, largo);
    }
    i += largo;
  }
  return r + "\"";
}

std::string_view nombre_de_bloqueo(MotivoBloqueo m) {
  switch (m) {
    case MotivoBloqueo::Ninguno: return "Ninguno";
    case MotivoBloqueo::Administrador: return "Administrador";
    case MotivoBloqueo::Protegida: return "Protegida";
  }
  return "Ninguno";
}

std::string palabra_de_bloqueo(MotivoBloqueo m) {
  switch (m) {
    case MotivoBloqueo::Ninguno: return "ninguno";
    case MotivoBloqueo::Administrador: return "administrador";
    case MotivoBloqueo::Protegida: return "protegida";
  }
  return "ninguno";
}

std::string forma_de_estado(const EstadoServidor& e) {
  switch (e.tipo) {
    case EstadoServidor::Tipo::Conectando: return "Conectando";
    case EstadoServidor::Tipo::EnLinea: return "EnLinea";
    case EstadoServidor::Tipo::SinConexion:
      return fmt::format("SinConexion({})", entre_comillas(e.texto));
    case EstadoServidor::Tipo::Rechazado:
      return fmt::format("Rechazado({})", entre_comillas(e.texto));
  }
  return "Conectando";
}

template <typename... T>
struct Visitas : T... {
  using T::operator()...;
};

}  // namespace

std::string forma_de_registro(const an::EventoAnfitrion& e) {
  return std::visit(
      Visitas{
          [](const ev::Conectado& v) {
            return fmt::format("Conectado {{ visor: {}, direccion: {} }}", entre_comillas(v.visor),
                               entre_comillas(v.direccion));
          },
          [](const ev::Desconectado& v) {
            return fmt::format("Desconectado {{ visor: {}, motivo: {} }}",
                               entre_comillas(v.visor), entre_comillas(v.motivo));
          },
          [](const ev::Rechazado& v) {
            return fmt::format("Rechazado {{ direccion: {}, motivo: {} }}",
                               entre_comillas(v.direccion), entre_comillas(v.motivo));
          },
          // The code never goes to the log.
          [](const ev::CodigoNuevo&) { return std::string("CodigoNuevo"); },
          [](const ev::Servidor& v) { return fmt::format("Servidor({})", forma_de_estado(v.estado)); },
          [](const ev::ArchivoRecibido& v) {
            return fmt::format("ArchivoRecibido {{ visor: {}, nombre: {}, ruta: {} }}",
                               entre_comillas(v.visor), entre_comillas(v.nombre),
                               entre_comillas(v.ruta));
          },
          [](const ev::ArchivoLlevado& v) {
            return fmt::format("ArchivoLlevado {{ visor: {}, nombre: {} }}",
                               entre_comillas(v.visor), entre_comillas(v.nombre));
          },
          [](const ev::Bloqueo& v) {
            return fmt::format("Bloqueo({})", nombre_de_bloqueo(v.motivo));
          },
      },
      e);
}

std::vector<std::string> partes_de_aviso(const an::EventoAnfitrion& e) {
  using Partes = std::vector<std::string>;
  return std::visit(
      Visitas{
          [](const ev::Conectado& v) { return Partes{"conectado", v.visor, v.direccion}; },
          [](const ev::Desconectado& v) { return Partes{"desconectado", v.visor, v.motivo}; },
          [](const ev::Rechazado& v) { return Partes{"rechazado", v.direccion, v.motivo}; },
          [](const ev::CodigoNuevo& v) { return Partes{"codigoNuevo", v.codigo}; },
          [](const ev::Servidor& v) {
            return Partes{std::string("servidor"),
                          std::string(encuentro::cliente::nombre_de_estado(v.estado.tipo)),
                          v.estado.texto};
          },
          [](const ev::ArchivoRecibido& v) {
            return Partes{"archivoRecibido", v.visor, v.nombre, v.ruta};
          },
          [](const ev::ArchivoLlevado& v) { return Partes{"archivoLlevado", v.visor, v.nombre}; },
          [](const ev::Bloqueo& v) { return Partes{"bloqueo", palabra_de_bloqueo(v.motivo)}; },
      },
      e);
}

std::string limpiar_parte(std::string_view bruto) {
  const std::string t = plataforma::utf8_con_reemplazo(bruto);
  std::string r;
  std::size_t caracteres = 0;
  for (std::size_t i = 0; i < t.size() && caracteres < LARGO_CAMPO; ++caracteres) {
    std::size_t largo = 1;
    const char32_t c = leer(t, i, largo);
    if (es_control(c)) r.push_back(' ');
    else r.append(t, i, largo);
    i += largo;
  }
  return r;
}

std::string pedido_de_aviso(const an::EventoAnfitrion& e) {
  std::string r = "AVISO ";
  bool primera = true;
  for (const auto& p : partes_de_aviso(e)) {
    if (!primera) r.push_back('\t');
    primera = false;
    r += limpiar_parte(p);
  }
  return r;
}

}  // namespace ayudante
