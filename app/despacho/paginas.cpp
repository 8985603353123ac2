// The web site's pages in the person's browser, and the relaunch as administrator.

#include <unistd.h>

#include <array>
#include <thread>

#include <fmt/format.h>

#include "app/ajustes.h"
#include "app/despacho/ordenes.h"
#include "app/despacho/sistema.h"
#include "app/cuenta.h"
#include "app/estado.h"

namespace app::despacho {

namespace {

constexpr const char* NULO = "null";

// One or more of a-z, 0-9 and '-'.
bool es_slug(std::string_view t) {
  if (t.empty()) return false;
  for (char ch : t) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

bool es_ayuda(std::string_view ruta, const std::optional<std::string_view>& fragmento) {
  if (ruta.size() < 5 || !ruta.starts_with("ayuda")) return false;
  const bool ruta_ok = ruta == "ayuda" || (ruta[5] == '/' && es_slug(ruta.substr(6)));
  return ruta_ok && (!fragmento || es_slug(*fragmento));
}

constexpr std::array<std::string_view, 5> CUENTA = {"cuenta", "terminos", "privacidad", "cuenta/clave",
                                                    "cuenta/seguridad"};

// An https address made only of the characters an address may hold, so the browser gets
// exactly the page that was built.
bool es_direccion_web(std::string_view d) {
  if (!d.starts_with("https://")) return false;
  for (unsigned char ch : d) {
    if (ch <= 0x20 || ch >= 0x7F) return false;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> direccion_de_pagina(std::string_view pagina, const std::optional<std::string>& servidor) {
  const auto almohadilla = pagina.find('#');
  const std::string_view ruta = pagina.substr(0, almohadilla);
  std::optional<std::string_view> fragmento;
  if (almohadilla != std::string_view::npos) fragmento = pagina.substr(almohadilla + 1);

  std::optional<std::string> base;
  if (es_ayuda(ruta, fragmento)) {
    base = base_api(SERVIDOR_POR_DEFECTO);
  } else if (std::find(CUENTA.begin(), CUENTA.end(), pagina) != CUENTA.end()) {
    if (servidor) base = base_api(*servidor);
  } else {
    return std::nullopt;
  }
  if (!base || base->size() < 4 || !base->ends_with("/api")) return std::nullopt;
  std::string direccion = fmt::format("{}/{}", std::string_view(*base).substr(0, base->size() - 4), pagina);
  if (!es_direccion_web(direccion)) return std::nullopt;
  return direccion;
}

Resultado abrir_pagina(Contexto& c, const std::string& pagina) {
  if (auto d = direccion_de_pagina(pagina, servidor_configurado(c.estado))) c.sistema.abrir_direccion(*d);
  return NULO;
}

std::vector<std::string> argumentos_relanzar(long pid, bool compartiendo) {
  std::vector<std::string> a = {"--tras", std::to_string(pid)};
  if (compartiendo) a.emplace_back("--compartir");
  return a;
}

Resultado abrir_como_administrador(Contexto& c) {
  auto programa = c.sistema.programa_propio();
  if (!programa) return std::unexpected(rechazo(fmt::format(fmt::runtime(texto::SIN_PROGRAMA), programa.error())));
  const bool hospeda = c.estado.anfitrion.bloquear()->has_value();
  const auto argumentos = argumentos_relanzar(::getpid(), hospeda);
  // The prompt may stay open as long as the person leaves it: a thread of its own waits.
  std::optional<Elevacion> r;
  try {
    std::thread t([&] { r = c.sistema.elevar(*programa, argumentos); });
    t.join();
  } catch (const std::system_error&) {
  }
  if (!r) return std::unexpected(rechazo(texto::ADMIN_SIN_RESULTADO));
  switch (r->fin) {
    case Elevacion::Fin::Abierto: {
      if (auto h = c.estado.anfitrion.tomar()) apagar_anfitrion(std::move(*h));
      c.app.salir(0);
      return NULO;
    }
    case Elevacion::Fin::Negado:
      return std::unexpected(rechazo(texto::ADMIN_NEGADO));
    case Elevacion::Fin::Fallo:
      break;
  }
  return std::unexpected(rechazo(fmt::format(fmt::runtime(texto::ADMIN_ERROR), r->codigo)));
}

}  // namespace app::despacho
