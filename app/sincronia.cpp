#include "app/sincronia.h"

#include <fmt/format.h>

#include "app/estado.h"

namespace app {

bool tiene_control(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size()) {
      const auto d = static_cast<unsigned char>(t[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::string> parte_secreta(const DatosCredencial& d) {
  if (!d.desatendido) return std::nullopt;
  std::string primera;
  const std::optional<std::string>* credencial;
  if (d.empresa) {
    if (!d.secreto) return std::nullopt;
    primera = "secreto=" + *d.secreto;
    credencial = &d.credencial_equipo;
  } else {
    if (!d.clave) return std::nullopt;
    primera = "clave=";
    for (unsigned char c : *d.clave) primera += fmt::format("{:02x}", c);
    credencial = &d.credencial_cuenta;
  }
  if (!*credencial || tiene_control(primera) || tiene_control(**credencial)) return std::nullopt;
  return fmt::format("\n{}\ncredencial={}", primera, **credencial);
}

std::optional<std::string> pedido_credencial(const DatosCredencial& d) {
  if (!d.servidor) return "OLVIDAR";
  if (tiene_control(*d.servidor)) return std::nullopt;
  std::string t = fmt::format("CREDENCIAL servidor={}\nidentidad={}", *d.servidor, d.identidad);
  if (auto p = parte_secreta(d)) t += *p;
  return t;
}

DatosCredencial datos_credencial(Estado& e) {
  DatosCredencial d;
  d.servidor = servidor_configurado(e);
  d.identidad = encuentro::escribir_identidad(e.identidad);
  d.desatendido = e.desatendido.leer();
  if (!d.desatendido) return d;
  auto base = base_api_configurada(e);
  if (!base) return d;
  d.empresa = e.empresa.leer().has_value();
  if (d.empresa) {
    d.secreto = leer_secreto(e.llavero, *base);
    if (d.secreto) d.credencial_equipo = leer_credencial_equipo(e.llavero, *base);
  } else {
    d.clave = e.llavero.leer(std::string(ENTRADA_DESATENDIDO));
    if (d.clave) d.credencial_cuenta = e.llavero.leer(*base);
  }
  return d;
}

std::optional<std::string> parte_secreta(Estado& e) { return parte_secreta(datos_credencial(e)); }

void sincronizar_servicio(Estado& e) {
  if (!e.servicio.servicio_activo()) return;
  auto pedido = pedido_credencial(datos_credencial(e));
  if (!pedido) return;
  auto r = e.servicio.enviar_al_servicio(*pedido);
  // No reply tells nothing of what the service keeps; "error" says it kept the old file.
  if (r) e.credencial_rechazada.poner(encuentro::recortar_espacios(*r) == "error");
}

void sincronizar_al_iniciar(Estado& e) { sincronizar_servicio(e); }

}  // namespace app
