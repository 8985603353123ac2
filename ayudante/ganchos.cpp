#include "ayudante/ganchos.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ayudante/avisos.h"
#include "ayudante/registro.h"
#include "encuentro/ids.h"
#include "plataforma/descriptor.h"
#include "plataforma/sesiones.h"

namespace ayudante {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAXIMO_USER_DIRS = 65536;

std::optional<std::string> leer_archivo(const fs::path& ruta) {
  plataforma::Descriptor d(::open(ruta.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!d) return std::nullopt;
  return plataforma::leer_todo(d.get(), MAXIMO_USER_DIRS);
}

}  // namespace

Ganchos::Ganchos(std::optional<std::string> sesion, fs::path socket, Tiempos tiempos)
    : sesion_(std::move(sesion)), socket_(std::move(socket)), tiempos_(tiempos) {}

void Ganchos::avisar_evento(const nucleo::anfitrion::EventoAnfitrion& e) const {
  escribir_registro_ayudante(fmt::format("anfitrión: {}", forma_de_registro(e)));
  (void)informar_al_servicio(socket_, pedido_de_aviso(e), tiempos_);
}

bool Ganchos::pedir_sas() const {
  escribir_registro_ayudante("anfitrión: el visor pidió Ctrl+Alt+Supr");
  auto r = informar_al_servicio(socket_, "SAS", tiempos_);
  return r && encuentro::recortar_espacios(*r) == "ok";
}

std::optional<UsuarioSesion> Ganchos::obtener_token_usuario() const {
  if (!sesion_) return std::nullopt;
  auto uid = plataforma::usuario_de_sesion(*sesion_);
  if (!uid) return std::nullopt;
  return cuenta_de(*uid);
}

bool Ganchos::ejecutar_como_usuario(const std::function<void()>& accion) const {
  auto u = obtener_token_usuario();
  return u && como_usuario(*u, accion);
}

std::optional<nucleo::archivos::CarpetasUsuario> Ganchos::obtener_carpeta_descargas() const {
  auto u = obtener_token_usuario();
  if (!u || u->casa.empty()) return std::nullopt;
  std::optional<std::string> texto;
  como_usuario(*u, [&] { texto = leer_archivo(u->casa / ".config" / "user-dirs.dirs"); });
  std::optional<fs::path> descargas;
  if (texto) descargas = descargas_de_xdg(*texto, u->casa);
  if (!descargas) descargas = u->casa / "Downloads";
  return nucleo::archivos::CarpetasUsuario{u->casa, *descargas / CARPETA_PRODUCTO};
}

nucleo::archivos::GanchosUsuario Ganchos::de_usuario(std::shared_ptr<const Ganchos> g) {
  return {[g](const std::function<void()>& accion) { return g->ejecutar_como_usuario(accion); },
          [g] { return g->obtener_carpeta_descargas(); }};
}

}  // namespace ayudante
