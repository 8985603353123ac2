#include "servicio/supervisor.h"

#include <fmt/format.h>

#include "plataforma/carpetas.h"
#include "plataforma/credencial.h"
#include "plataforma/sesiones.h"
#include "plataforma/texto.h"

namespace servicio {

namespace fs = std::filesystem;

namespace {

// The environment without these variables, then with the non-empty ones given.
std::vector<std::string> con_variables(
    std::vector<std::string> entorno,
    std::initializer_list<std::pair<std::string_view, std::string_view>> variables) {
  std::erase_if(entorno, [&](const std::string& e) {
    for (const auto& [nombre, valor] : variables)
      if (e.size() > nombre.size() && e.starts_with(nombre) && e[nombre.size()] == '=')
        return true;
    return false;
  });
  for (const auto& [nombre, valor] : variables)
    if (!valor.empty()) entorno.push_back(fmt::format("{}={}", nombre, valor));
  return entorno;
}

}  // namespace

std::optional<fs::path> ruta_del_ayudante() {
  auto carpeta = plataforma::carpeta_del_ejecutable();
  if (!carpeta) return std::nullopt;
  return *carpeta / PROGRAMA_AYUDANTE;
}

Supervisor::Supervisor(Supervision& supervision, EstadoAyudante& estado, const Registro& registro,
                       std::optional<fs::path> datos, std::optional<fs::path> ayudante,
                       std::vector<std::string> entorno)
    : supervision_(supervision),
      estado_(estado),
      registro_(registro),
      datos_(std::move(datos)),
      programa_(std::move(ayudante)),
      entorno_(std::move(entorno)) {}

Supervisor::~Supervisor() {
  if (ayudante_) soltar_ayudante();
}

std::optional<std::pair<pid_t, std::string>> Supervisor::ayudante() const {
  if (!ayudante_) return std::nullopt;
  return std::pair(ayudante_->hijo.pid(), ayudante_->sesion);
}

bool Supervisor::hay_acceso_desatendido() const {
  auto contenido = plataforma::leer_credencial(datos_);
  if (!contenido) return false;
  const std::string texto = plataforma::utf8_con_reemplazo(*contenido);
  if (plataforma::tiene_entrada(texto, "credencial") &&
      (plataforma::tiene_entrada(texto, "secreto") || plataforma::tiene_entrada(texto, "clave"))) {
    registro_.escribir("con el acceso desatendido: se comparte siempre");
    return true;
  }
  registro_.escribir("sin el acceso desatendido: se comparte cuando la app lo pide");
  return false;
}

void Supervisor::supervisar(std::chrono::milliseconds entre_pasadas) {
  empezar();
  while (!supervision_.parar.load()) {
    pasada();
    supervision_.esperar(entre_pasadas);
  }
  terminar();
}

void Supervisor::empezar() { desatendido_ = hay_acceso_desatendido(); }

void Supervisor::pasada() {
  const bool renovar = supervision_.renovar.exchange(false);
  if (renovar) desatendido_ = hay_acceso_desatendido();

  const auto consola = plataforma::sesion_de_consola();
  bool querido = false;
  if (consola) {
    if (desatendido_) {
      querido = true;
    } else {
      querido = supervision_.con_pedido([&](std::optional<PedidoApp>& pedido) {
        if (pedido && pedido->proceso.termino()) {
          pedido.reset();
          registro_.escribir("la app que pidió compartir se cerró");
        }
        return pedido && pedido->sesion == *consola;
      });
    }
  }

  const bool sostenido = ayudante_.has_value();
  const bool termino = sostenido && ayudante_->hijo.termino();
  const bool en_otra = sostenido && (!consola || ayudante_->sesion != *consola);
  const bool actuar = (sostenido && renovar) || termino ||
                      ((sostenido && querido) ? en_otra : (sostenido || querido));
  if (!actuar) return;

  soltar_ayudante();
  if (querido) {
    abrir_ayudante(*consola);
  } else if (!consola) {
    registro_.escribir("no hay nadie frente al equipo: sin ayudante");
  } else {
    registro_.escribir("no se comparte (nadie lo pidió y no hay acceso desatendido): sin ayudante");
  }
}

void Supervisor::terminar() {
  registro_.escribir("servicio: parando");
  if (!ayudante_) return;
  supervision_.pid_ayudante.store(0);
  ayudante_->hijo.matar_y_recoger();
  ayudante_.reset();
}

void Supervisor::soltar_ayudante() {
  limpiar_estado_ayudante(supervision_, estado_);
  if (!ayudante_) return;
  ayudante_->hijo.matar_y_recoger();
  ayudante_.reset();
}

void Supervisor::abrir_ayudante(const std::string& sesion) {
  if (!programa_) {
    registro_.escribir("no se encontró tolva-ayudante junto al servicio");
    return;
  }
  auto entorno = plataforma::entorno_de_sesion(sesion);
  if (!entorno) {
    registro_.escribir(
        fmt::format("no se preparó el entorno para la sesión {}: {}", sesion, entorno.error()));
    return;
  }
  // The session's display in place of the service's own; systemd's channel is the service's.
  auto variables = con_variables(entorno_, {{"DISPLAY", entorno->display},
                                            {"XAUTHORITY", entorno->xauthority},
                                            {"XDG_RUNTIME_DIR", entorno->xdg_runtime_dir},
                                            {"NOTIFY_SOCKET", ""}});
  auto hijo = plataforma::Hijo::lanzar(*programa_, {"--servicio", "--sesion", sesion}, variables);
  if (!hijo) {
    registro_.escribir(fmt::format("no se abrió el ayudante (error {})", hijo.error()));
    return;
  }
  // Known before the helper runs, so its first request already passes the helper check.
  supervision_.pid_ayudante.store(hijo->pid());
  if (auto r = hijo->soltar(); !r) {
    supervision_.pid_ayudante.store(0);
    hijo->matar_y_recoger();
    registro_.escribir(r.error().al_ejecutar
                           ? fmt::format("no se abrió el ayudante (error {})", r.error().error)
                           : fmt::format("no arrancó el ayudante (error {})", r.error().error));
    return;
  }
  ayudante_ = Sostenido{std::move(*hijo), sesion};
  registro_.escribir(fmt::format("ayudante abierto en la sesión {}", sesion));
}

}  // namespace servicio
