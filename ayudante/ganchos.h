#pragma once
// The hooks the helper gives its host: notices relayed to the service as "AVISO",
// Ctrl+Alt+Del asked of the service, and file work done as the person signed in to the
// helper's session. They keep no state: every call asks logind and the service afresh, so a
// sign-in, a sign-out or a restarted service is seen by the next call.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ayudante/informe.h"
#include "ayudante/usuario.h"
#include "nucleo/anfitrion.h"
#include "nucleo/archivos.h"

namespace ayudante {

// The product's folder inside the user's download folder.
inline constexpr const char* CARPETA_PRODUCTO = "Brena Tolva";

class Ganchos {
 public:
  // `sesion`: the logind session the helper serves (nothing: it serves none); `socket`: the
  // service's.
  Ganchos(std::optional<std::string> sesion, std::filesystem::path socket, Tiempos tiempos = {});

  // Logs the notice and sends it as "AVISO"; the reply does not matter.
  void avisar_evento(const nucleo::anfitrion::EventoAnfitrion& e) const;
  // Logs the request and sends "SAS"; true when the service answered "ok".
  bool pedir_sas() const;

  // The person signed in to the session; nothing when nobody is.
  std::optional<UsuarioSesion> obtener_token_usuario() const;
  // Runs `accion` as that person; false, without running it, when nobody is signed in or the
  // switch failed.
  bool ejecutar_como_usuario(const std::function<void()>& accion) const;
  // The person's home folder, and the folder for received files: the download folder of
  // their user-dirs.dirs (read as them), else ~/Downloads, then "Brena Tolva". Not made here.
  std::optional<nucleo::archivos::CarpetasUsuario> obtener_carpeta_descargas() const;

  // The pair the host's file work uses, each holding a share of `g`.
  static nucleo::archivos::GanchosUsuario de_usuario(std::shared_ptr<const Ganchos> g);

 private:
  std::optional<std::string> sesion_;
  std::filesystem::path socket_;
  Tiempos tiempos_;
};

}  // namespace ayudante
