// The body of "tolva-sesion": admission, the frame loop and the end of the session.

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>

#include <fmt/format.h>

#include "nucleo/anfitrion.h"
#include "nucleo/anfitrion/despacho.h"
#include "nucleo/boleto.h"
#include "nucleo/canal.h"
#include "nucleo/codificar.h"
#include "nucleo/registro.h"
#include "nucleo/secreto.h"
#include "plataforma/hilos.h"

namespace nucleo::anfitrion {

namespace {

using registro::Nivel;
using reloj = std::chrono::steady_clock;

void registrar(Nivel n, std::string_view texto) { registro::escribir(n, OBJETIVO, texto); }

// Cuts the connection when the whole admission takes too long: a peer that trickles bytes
// keeps each read alive, so the per-read time-out alone cannot end it.
class PlazoAdmision {
 public:
  PlazoAdmision(int fd, std::chrono::milliseconds plazo) : fd_(fd) {
    const auto limite = reloj::now() + plazo;
    try {
      hilo_ = plataforma::lanzar_hilo("tolva-plazo", [this, limite] {
        std::unique_lock l(m_);
        if (!cv_.wait_until(l, limite, [this] { return desarmado_; })) {
          vencido_.store(true);
          canal::apagar(fd_);
        }
      });
    } catch (const std::system_error&) {
      // Without the watch the per-read time-out still bounds each read.
    }
  }
  ~PlazoAdmision() { desarmar(); }

  void desarmar() {
    {
      std::lock_guard l(m_);
      desarmado_ = true;
    }
    cv_.notify_all();
    if (hilo_.joinable()) hilo_.join();
  }
  bool vencido() const { return vencido_.load(); }

 private:
  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  bool desarmado_ = false;
  std::atomic<bool> vencido_{false};
  std::thread hilo_;
};

// How the admission ended when no session follows.
struct SinSesion {
  std::optional<ErrorNucleo> error;  // nothing: a refusal with nothing to report
};

enum class Camino { Atendido, Clave, Boleto };

// What admission hands on to the frame loop.
struct Admitida {
  std::shared_ptr<EscritorCompartido> escritor;
  std::shared_ptr<Compartido> compartido;
  std::optional<captura::HiloCaptura> captura;
  captura::Imagen primera;
  std::unique_ptr<codificar::Codificador> codificador;
  std::shared_ptr<archivos::Transferencias> transferencias;
  std::string visor;
  std::thread entrada;
  std::thread portapapeles;
  std::thread bloqueo;
  std::shared_ptr<entrada::Timbre> timbre_bloqueo;
};

ErrorNucleo vencimiento() { return ErrorNucleo::red(std::error_code(ETIMEDOUT, std::system_category())); }

// Steps 2 to 23 of admission. The socket stays with the caller.
// `ocupa` is set once this admission holds the host's `ocupado`.
std::expected<Admitida, SinSesion> admitir(int fd, const std::string& direccion, bool desatendido,
                                           const std::optional<std::string>& boleto_hex,
                                           const std::shared_ptr<Anfitrion>& host, bool& ocupa) {
  Anfitrion& a = *host;
  const Tiempos& t = a.tiempos;
  const auto rechazar = [&](std::string_view motivo) {
    rechazar_visor(Socket(::dup(fd)), motivo, t);
    return std::unexpected(SinSesion{});
  };
  const auto fallar = [](ErrorNucleo e) { return std::unexpected(SinSesion{std::move(e)}); };

  // Unattended checks, and the hold on attended admissions after repeated wrong codes.
  std::optional<boleto::BoletoAceptado> aceptado;
  Camino camino = Camino::Atendido;
  if (desatendido) {
    const auto& d = a.configuracion.desatendido;
    if (!d) return rechazar(texto::SIN_DESATENDIDO);
    if (bloqueado_ahora(a)) return rechazar(texto::BLOQUEO_CLAVE);
    camino = Camino::Clave;
    if (d->secreto) {
      const std::uint64_t propio = a.configuracion.identidad ? a.configuracion.identidad->id : 0;
      const auto r = boleto::validar_boleto(
          boleto_hex ? std::optional<std::string_view>(*boleto_hex) : std::nullopt, *d->secreto,
          propio, boleto::ahora_unix());
      if (!r || !*r) {
        registrar(Nivel::Warn, fmt::format("boleto que no sirve: {}", boleto::depurar(r)));
        contar_fallo_clave(a);
        return rechazar(texto::BOLETO_NO_SIRVE);
      }
      aceptado = **r;
      camino = Camino::Boleto;
    }
  } else if (frenado_ahora(a)) {
    return rechazar(texto::FRENO_CODIGO);
  }

  // The password of the path.
  std::vector<std::uint8_t> clave;
  switch (camino) {
    case Camino::Atendido: {
      const std::string codigo = a.codigo_actual->leer();
      clave.assign(codigo.begin(), codigo.end());
      break;
    }
    case Camino::Clave: clave = a.configuracion.desatendido->clave; break;
    case Camino::Boleto:
      clave.assign(aceptado->llave.begin(), aceptado->llave.end());
      secreto::borrar(aceptado->llave.data(), aceptado->llave.size());
      break;
  }

  auto creado = canal::crear_canal(fd);
  if (!creado) return fallar(creado.error());
  canal::Canal& c = *creado;

  PlazoAdmision plazo(fd, t.plazo_admision);
  const auto error_de_lectura = [&](ErrorNucleo e) {
    return plazo.vencido() ? vencimiento() : std::move(e);
  };

  if (auto r = canal::negociar_como_anfitrion(c, clave); !r) {
    secreto::borrar(clave.data(), clave.size());
    return fallar(error_de_lectura(r.error()));
  }
  secreto::borrar(clave.data(), clave.size());

  auto hola_r = canal::recibir_mensaje(c.lector);
  // The admission's last read: the deadline has done its work.
  plazo.desarmar();
  if (!hola_r && hola_r.error().tipo == ErrorNucleo::Tipo::LlaveDistinta && !plazo.vencido()) {
    std::this_thread::sleep_for(t.pausa_fallo);
    std::string_view motivo;
    switch (camino) {
      case Camino::Boleto: contar_fallo_clave(a); motivo = texto::BOLETO_OTRO_EQUIPO; break;
      case Camino::Clave: contar_fallo_clave(a); motivo = texto::CLAVE_EQUIVOCADA; break;
      case Camino::Atendido: contar_fallo_codigo(a); motivo = texto::CODIGO_EQUIVOCADO; break;
    }
    rechazar_visor(Socket(::dup(fd)), motivo, t);
    avisar(a, evento::Rechazado{direccion, std::string(motivo)});
    return std::unexpected(SinSesion{});
  }
  if (!hola_r) return fallar(error_de_lectura(hola_r.error()));
  auto* hola_p = std::get_if<protocolo::Hola>(&*hola_r);
  if (!hola_p) {
    const std::string depurado = protocolo::depurar(*hola_r);
    rechazar_visor(Socket(::dup(fd)), texto::OTRO_IDIOMA, t);
    return fallar(ErrorNucleo::protocolo(fmt::format("se esperaba el hola: {}", depurado)));
  }
  const protocolo::Hola hola = std::move(*hola_p);

  // The password is proved: only now does this viewer take the host, if nobody was first.
  if (a.ocupado.exchange(true)) return rechazar(texto::OCUPADO);
  ocupa = true;

  if (camino == Camino::Atendido) {
    a.fallos_codigo.store(0);
    std::lock_guard l(a.m_freno);
    a.frenado_hasta.reset();
    a.freno_siguiente = std::chrono::milliseconds{0};
  } else {
    a.fallos_clave.store(0);
  }

  // Capture and its first image.
  auto hilo_captura = captura::arrancar_captura(a.proveedor_captura);
  Resultado<std::pair<captura::HiloCaptura, captura::Imagen>> inicio =
      hilo_captura ? captura::primera_imagen(std::move(*hilo_captura), t.primera_imagen)
                   : std::unexpected(hilo_captura.error());
  if (!inicio) {
    rechazar_visor(Socket(::dup(fd)), fmt::format(fmt::runtime(texto::SIN_PANTALLA), inicio.error().mostrar()), t);
    return fallar(inicio.error());
  }

  Admitida s;
  s.captura.emplace(std::move(inicio->first));
  s.primera = std::move(inicio->second);
  const codificar::ParametrosCodificador parametros{
      a.configuracion.ancho_maximo, a.configuracion.kbps_h264, a.configuracion.calidad_jpeg};
  auto [codec, codificador] = a.elegir_codificador(hola.codecs, parametros);
  s.codificador = std::move(codificador);

  const protocolo::Bienvenida bienvenida{a.configuracion.nombre, s.primera.ancho, s.primera.alto,
                                         codec, capacidades_ofrecidas(a)};
  if (auto r = canal::enviar_mensaje(c.escritor, bienvenida); !r) {
    s.captura.reset();
    return fallar(r.error());
  }

  s.escritor = std::make_shared<EscritorCompartido>(std::move(c.escritor));
  s.transferencias = std::make_shared<archivos::Transferencias>();

  std::optional<portapapeles::EmisorTextos> emisor;
  if ((hola.capacidades & protocolo::capacidad::PORTAPAPELES) && a.proveedor_portapapeles) {
    auto [tx, rx] = portapapeles::crear_cola();
    auto h = lanzar_portapapeles(a.proveedor_portapapeles, std::move(rx), s.escritor,
                                 t.portapapeles);
    if (h) {
      s.portapapeles = std::move(*h);
      emisor = std::move(tx);
    } else {
      registrar(Nivel::Warn, fmt::format("la sesión sigue sin compartir el portapapeles: {}",
                                         h.error().mostrar()));
    }
  }

  if (auto r = canal::poner_espera_lectura(fd, std::nullopt); !r) {
    s.captura.reset();
    return fallar(r.error());
  }
  if (auto r = c.lector.poner_espera(std::nullopt); !r) {
    s.captura.reset();
    return fallar(r.error());
  }

  const std::string direccion_aviso = desatendido ? fmt::format("{}, sin código", direccion) : direccion;
  s.visor = aceptado ? fmt::format("{} (desde {})", aceptado->boleto.correo, hola.nombre) : hola.nombre;
  avisar(a, evento::Conectado{s.visor, direccion_aviso});

  s.compartido = std::make_shared<Compartido>();
  EntradaDespacho d(std::move(c.lector));
  d.proveedor_entrada = a.proveedor_entrada;
  d.zona = s.captura->zona_actual();
  d.intercambiar_meta = hola.sistema == protocolo::sistema::MAC;
  d.portapapeles = std::move(emisor);
  d.archivos = preparar_archivos(host, (hola.capacidades & protocolo::capacidad::ARCHIVOS) != 0,
                                 s.escritor, s.transferencias, s.visor);
  d.gancho_sas = a.gancho_sas;
  d.compartido = s.compartido;
  auto hilo_entrada = lanzar_entrada(std::move(d));
  if (!hilo_entrada) {
    s.captura.reset();
    canal::apagar(fd);
    if (s.portapapeles.joinable()) s.portapapeles.join();
    avisar(a, evento::Desconectado{s.visor, std::string(texto::FIN_CORTE)});
    return fallar(hilo_entrada.error());
  }
  s.entrada = std::move(*hilo_entrada);

  if ((hola.capacidades & protocolo::capacidad::BLOQUEO) && a.sonda_bloqueo) {
    s.timbre_bloqueo = std::make_shared<entrada::Timbre>();
    entrada::Vigia v;
    v.sonda = a.sonda_bloqueo;
    v.enviar = enviador(s.escritor);
    v.sesion_terminada = &s.compartido->sesion_terminada;
    v.detenido = &a.detenido;
    v.avisar = [&a](protocolo::MotivoBloqueo m) { avisar(a, evento::Bloqueo{m}); };
    v.timbre = s.timbre_bloqueo;
    v.tiempos = t.entrada;
    auto h = lanzar_bloqueo(std::move(v));
    if (h) s.bloqueo = std::move(*h);
    else registrar(Nivel::Warn, fmt::format("la sesión sigue sin avisar si el control no llega: {}",
                                            h.error().mostrar()));
  }
  return s;
}

// The frame loop; gives the end text.
std::string transmitir(Admitida& s, Anfitrion& a) {
  const Tiempos& t = a.tiempos;
  const std::uint32_t cps = std::max<std::uint32_t>(a.configuracion.cuadros_por_segundo, 1);
  const auto intervalo = std::chrono::duration_cast<reloj::duration>(std::chrono::seconds(1)) / cps;
  Compartido& c = *s.compartido;
  captura::HiloCaptura& hilo = *s.captura;
  std::optional<captura::Imagen> pendiente = std::move(s.primera);

  const auto fin_detenido = [&] {
    (void)enviar_con(*s.escritor, protocolo::Adios{});
    return std::string(texto::FIN_DETENIDO);
  };

  // Each image is taken when its frame is due, so it is as fresh as it can be when encoded;
  // the interval runs from one request to the next (the first image: from admission).
  auto pedido = reloj::now();
  if (a.detenido.load()) return fin_detenido();

  while (true) {
    if (c.sesion_terminada.load()) return std::string(texto::FIN_VISOR);
    if (c.clave_solicitada.exchange(false)) s.codificador->forzar_cuadro_clave();

    if (pendiente) {
      auto r = s.codificador->codificar(std::move(*pendiente));
      pendiente.reset();
      if (!r) return r.error().mostrar();
      if (*r) {
        protocolo::Mensaje m = std::visit(
            [](auto&& cuadro) -> protocolo::Mensaje {
              using T = std::decay_t<decltype(cuadro)>;
              if constexpr (std::is_same_v<T, codificar::CuadroVideo>) {
                return protocolo::Video{cuadro.clave, std::move(cuadro.datos)};
              } else {
                return protocolo::Cuadro{std::move(cuadro.datos)};
              }
            },
            std::move(**r));
        // Counted before it goes out: its Listo may be handled before the send returns.
        c.sin_confirmar.fetch_add(1);
        if (!enviar_con(*s.escritor, m)) {
          confirmar_cuadro(c);
          // A viewer that reset the connection breaks the send and the input thread's read
          // at once; give that thread a moment, so the end says the viewer left.
          const auto limite = reloj::now() + t.aviso_corte;
          while (!c.sesion_terminada.load() && reloj::now() < limite) {
            c.timbre.esperar(std::chrono::duration_cast<std::chrono::milliseconds>(limite - reloj::now()) +
                             std::chrono::milliseconds{1});
          }
          return std::string(c.sesion_terminada.load() ? texto::FIN_VISOR : texto::FIN_CORTE);
        }
      }
    }

    // With the window full no image is taken: the one sent next is taken after the wait.
    const auto espera_desde = reloj::now();
    while (c.sin_confirmar.load() >= 2 && !a.detenido.load() && !c.sesion_terminada.load()) {
      c.timbre.esperar(t.paso_confirmacion);
    }
    const auto espera = reloj::now() - espera_desde;
    if (c.sesion_terminada.load()) continue;
    if (a.detenido.load()) return fin_detenido();

    const auto pasado = reloj::now() - pedido;
    if (pasado < intervalo) std::this_thread::sleep_for(intervalo - pasado);

    // After a long wait for the viewer, the screen as it is now, changed or not since the last
    // frame; otherwise a change may still be waited for. Damage drawn while the loop waited is
    // already there, so a changing screen is taken at once either way.
    pedido = reloj::now();
    captura::pedir_imagen(hilo, espera > t.umbral_refresco ? std::chrono::milliseconds{0}
                                                           : t.espera_captura);
    auto respuesta = captura::recibir_imagen(hilo);
    if (!respuesta) return respuesta.error().mostrar();
    if (*respuesta) pendiente = std::move(**respuesta);
    if (a.detenido.load()) return fin_detenido();
  }
}

// Stops the session's threads in order and reports Desconectado.
void terminar(Admitida& s, int fd, Anfitrion& a, const std::string& motivo) {
  s.captura.reset();
  canal::apagar(fd);
  if (s.entrada.joinable()) s.entrada.join();
  if (s.portapapeles.joinable()) s.portapapeles.join();
  if (s.bloqueo.joinable()) {
    s.timbre_bloqueo->despertar();
    s.bloqueo.join();
  }
  archivos::cancelar_transferencias(*s.transferencias);
  s.transferencias->esperar_envios();
  avisar(a, evento::Desconectado{s.visor, motivo});
}

}  // namespace

void servir_sesion(Socket socket, std::string direccion, bool desatendido,
                   std::optional<std::string> boleto, std::shared_ptr<Anfitrion> anfitrion) {
  Anfitrion& a = *anfitrion;
  std::optional<ErrorNucleo> error;
  bool ocupa = false;
  std::optional<Admitida> admitida;
  if (auto r = preparar_socket(socket.get(), a.tiempos); !r) {
    error = r.error();
  } else if (auto s = admitir(socket.get(), direccion, desatendido, boleto, anfitrion, ocupa); !s) {
    error = std::move(s.error().error);
  } else {
    admitida.emplace(std::move(*s));
  }
  // The admission is over: its handshake turn goes to the next connection.
  a.admisiones.fetch_sub(1);
  if (admitida) {
    const std::string motivo = transmitir(*admitida, a);
    terminar(*admitida, socket.get(), a, motivo);
    admitida.reset();
  }
  if (error) {
    registrar(Nivel::Warn, fmt::format("sesión con {}: {}", direccion, error->mostrar()));
  }
  socket = Socket();
  if (ocupa) a.ocupado.store(false);
}

}  // namespace nucleo::anfitrion
