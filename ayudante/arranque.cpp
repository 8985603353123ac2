#include "ayudante/arranque.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ayudante/ganchos.h"
#include "ayudante/registro.h"
#include "encuentro/cliente/registro.h"
#include "nucleo/anfitrion/llamadas.h"
#include "nucleo/captura.h"
#include "nucleo/entrada.h"
#include "nucleo/portapapeles.h"
#include "plataforma/carpetas.h"
#include "plataforma/hilos.h"
#include "plataforma/sesiones.h"

namespace ayudante {

namespace an = nucleo::anfitrion;
namespace cl = encuentro::cliente;

namespace {

std::optional<std::uint32_t> leer_u32(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || fin != t.data() + t.size()) return std::nullopt;
  return v;
}

void fallar(const nucleo::ErrorNucleo& e) {
  escribir_registro_ayudante(fmt::format("anfitrión: no arrancó: {}", e.mostrar()));
}

// The session the helper serves: its own when it runs inside one; else the one the service
// named, since a program the service starts stays outside every logind session.
std::optional<std::string> sesion_servida(const LineaDeOrdenes& l) {
  if (auto propia = plataforma::sesion_de_proceso(::getpid()); propia && *propia) return **propia;
  return l.nombre_sesion;
}

}  // namespace

LineaDeOrdenes leer_linea_de_ordenes(std::span<const std::string_view> argumentos) {
  LineaDeOrdenes l;
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    if (argumentos[i] != "--sesion") continue;
    if (i + 1 < argumentos.size()) {
      l.nombre_sesion = std::string(argumentos[i + 1]);
      l.sesion = leer_u32(argumentos[i + 1]);
    }
    break;
  }
  return l;
}

std::string linea_de_arranque(std::optional<std::uint32_t> sesion) {
  if (sesion) return fmt::format("ayudante {}: arrancó (sesión {})", VERSION, *sesion);
  return fmt::format("ayudante {}: arrancó", VERSION);
}

Plan planear(DatosCredencial d, AjustesPase ajustes) {
  Plan p;
  p.modo = elegir_modo(d);
  p.configuracion = an::crear_configuracion();
  if (!d.servidor || !d.identidad) {
    p.linea = "ayudante: sin configuración del sistema; comparto solo por la red local";
    p.modo = ModoAyudante::PorCodigo;
    return p;
  }
  p.por_servidor = true;
  p.linea = fmt::format("ayudante: comparto por internet con el ID {}, {}", d.identidad->id,
                        texto_de_modo(p.modo));
  auto& c = p.configuracion;
  c.identidad = d.identidad;
  if (p.modo != ModoAyudante::PorCodigo) {
    p.pase = std::make_shared<ProveedorPase>(*d.servidor, *d.credencial, std::move(ajustes));
    an::Desatendido des;
    if (p.modo == ModoAyudante::DesatendidoEmpresa) des.secreto = std::move(d.secreto);
    else des.clave.assign(d.clave->begin(), d.clave->end());
    des.pase = crear_proveedor_pase(p.pase);
    c.desatendido = std::move(des);
  }
  p.servidor = std::move(*d.servidor);
  return p;
}

nucleo::Resultado<Escucha> escuchar_en(std::uint16_t puerto) {
  an::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(nucleo::error_de_sistema());
  // A helper that replaces another binds again while the old sessions linger in TIME_WAIT.
  const int uno = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  dir.sin_port = htons(puerto);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0 ||
      ::listen(s.get(), 128) != 0)
    return std::unexpected(nucleo::error_de_sistema());
  socklen_t largo = sizeof dir;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&dir), &largo) != 0)
    return std::unexpected(nucleo::error_de_sistema());
  int si = 1;
  if (::ioctl(s.get(), FIONBIO, &si) != 0) return std::unexpected(nucleo::error_de_sistema());
  return Escucha{std::move(s), ntohs(dir.sin_port)};
}

int correr_ayudante(std::span<const std::string_view> argumentos) {
  // Sockets whose other end went away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  registrar_registro_ayudante();
  const LineaDeOrdenes linea = leer_linea_de_ordenes(argumentos);
  escribir_registro_ayudante(linea_de_arranque(linea.sesion));

  const auto carpetas = plataforma::carpetas_del_servicio();
  Plan plan = planear(leer_datos_credencial(carpetas.datos));
  escribir_registro_ayudante(plan.linea);

  auto ganchos = std::make_shared<const Ganchos>(sesion_servida(linea), carpetas.tuberia);
  plan.configuracion.usuario = Ganchos::de_usuario(ganchos);
  std::string codigo = an::sortear_codigo();

  auto escucha = escuchar_en(plan.configuracion.puerto);
  if (!escucha) {
    fallar(escucha.error());
    return 0;
  }
  auto creado = an::crear_anfitrion(std::move(plan.configuracion), codigo);
  if (!creado) {
    fallar(creado.error());
    return 0;
  }
  std::shared_ptr<an::Anfitrion> host = *creado;
  // The session's display, as the service hands it down in DISPLAY.
  host->proveedor_captura = nucleo::captura::proveedor_captura();
  host->proveedor_entrada = nucleo::entrada::proveedor_x11();
  host->sonda_bloqueo = nucleo::entrada::sonda_x11();
  host->proveedor_portapapeles = nucleo::portapapeles::proveedor_x11();
  host->gancho_sas = [ganchos] { return ganchos->pedir_sas(); };
  host->gancho_eventos = [ganchos](const an::EventoAnfitrion& e) { ganchos->avisar_evento(e); };

  try {
    plataforma::lanzar_hilo("tolva-red-local", [s = std::move(escucha->socket), host]() mutable {
      an::aceptar_conexiones_locales(std::move(s), host);
    }).detach();
    if (plan.por_servidor) {
      cl::Registro r;
      r.servidor = plan.servidor;
      r.identidad = *host->configuracion.identidad;
      if (host->configuracion.desatendido) r.pase = host->configuracion.desatendido->pase;
      r.estado = [host](const cl::EstadoServidor& e) { an::avisar(*host, an::evento::Servidor{e}); };
      r.llamada = an::manejador_de_llamadas(host);
      r.aviso = [](std::string_view texto) {
        if (auto t = texto_de_mensaje(nucleo::registro::Nivel::Warn, "tolva_encuentro::registro", texto))
          escribir_registro_ayudante(*t);
      };
      r.parar = std::shared_ptr<const std::atomic<bool>>(host, &host->detenido);
      plataforma::lanzar_hilo("tolva-encuentro", [r = std::move(r)]() mutable {
        cl::registrar_bloqueando(std::move(r));
      }).detach();
    }
  } catch (const std::system_error& e) {
    fallar(nucleo::ErrorNucleo::red(e.code()));
    // Threads already started end with the process.
    std::_Exit(0);
  }

  codigo = host->codigo_actual->leer();
  escribir_registro_ayudante(fmt::format("anfitrión: escuchando en el puerto {}", escucha->puerto));
  (void)informar_al_servicio(carpetas.tuberia,
                             fmt::format("ANFITRION codigo={} puerto={}", codigo, escucha->puerto));
  for (;;) ::pause();
}

}  // namespace ayudante
