// The connect flow of the viewer: tickets and password, reaching the host, handshake,
// greeting, and the session's threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "encuentro/cliente/llamada.h"
#include "encuentro/cliente/runtime.h"
#include "nucleo/anfitrion.h"
#include "nucleo/visor.h"
#include "plataforma/hilos.h"

namespace nucleo::visor {

namespace {

using Json = nlohmann::ordered_json;

std::string json_texto(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool contiene_clave(std::string_view t) { return t.find("clave") != std::string_view::npos; }

std::uint64_t ahora_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A socket closed on every path that does not hand it on.
struct SocketPropio {
  int fd = -1;
  ~SocketPropio() {
    if (fd >= 0) ::close(fd);
  }
  int soltar() { return std::exchange(fd, -1); }
};

bool leer_puerto(std::string_view t, std::uint16_t& puerto) {
  if (t.empty() || t.size() > 5) return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  puerto = static_cast<std::uint16_t>(v);
  return true;
}

bool es_ipv4(const std::string& t) {
  in_addr a;
  return ::inet_pton(AF_INET, t.c_str(), &a) == 1;
}
bool es_ipv6(const std::string& t) {
  in6_addr a;
  return ::inet_pton(AF_INET6, t.c_str(), &a) == 1;
}

Resultado<int> conectar_tcp(const DireccionDestino& d, std::chrono::milliseconds limite) {
  sockaddr_storage ss{};
  socklen_t largo;
  if (d.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(d.puerto);
    ::inet_pton(AF_INET6, d.ip.c_str(), &a->sin6_addr);
    largo = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(d.puerto);
    ::inet_pton(AF_INET, d.ip.c_str(), &a->sin_addr);
    largo = sizeof *a;
  }
  SocketPropio s{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::unexpected(error_de_sistema());
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), largo) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(error_de_sistema());
    pollfd p{s.fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limite.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(error_de_sistema());
    if (n == 0) return std::unexpected(ErrorNucleo::red(std::error_code(ETIMEDOUT, std::system_category())));
    int fallo = 0;
    socklen_t l = sizeof fallo;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &fallo, &l) != 0) return std::unexpected(error_de_sistema());
    if (fallo != 0) return std::unexpected(ErrorNucleo::red(std::error_code(fallo, std::system_category())));
  }
  const int banderas = ::fcntl(s.fd, F_GETFL);
  if (banderas < 0 || ::fcntl(s.fd, F_SETFL, banderas & ~O_NONBLOCK) != 0) {
    return std::unexpected(error_de_sistema());
  }
  return s.soltar();
}

// What steps 5 to 11 produce, or the error they stop at.
struct Abierta {
  std::shared_ptr<SesionVisor> sesion;
  SesionAbierta respuesta;
};

}  // namespace

// ---------------------------------------------------------------- texts and services

std::string describir_error_cuenta(const ErrorCuenta& e) {
  switch (e.tipo) {
    case 0: return "No se pudo llegar a tu cuenta de Brena Tolva. Revisa tu conexión a internet.";
    case 1: return "Tu sesión de Brena Tolva venció: vuelve a entrar con tu correo y tu clave.";
    case 3: return "Para crear tu cuenta, acepta los términos de uso y la política de privacidad.";
    default: return e.mensaje;
  }
}

std::string entrada_clave(encuentro::IdEquipo id) { return fmt::format("clave-{}", id); }

std::optional<std::string> clave_recordada(ServiciosApp& s, encuentro::IdEquipo id) {
  return s.leer_llavero(entrada_clave(id));
}

std::string describir_error(const ErrorNucleo& e) {
  if (e.tipo == ErrorNucleo::Tipo::Red) {
    const bool es_sistema = e.codigo.category() == std::system_category() ||
                            e.codigo.category() == std::generic_category();
    const int v = es_sistema ? e.codigo.value() : 0;
    if (v == ECONNREFUSED) return "Ese equipo no está compartiendo, o su firewall no deja entrar.";
    // A write to a connection the peer reset fails with EPIPE here, not with ECONNRESET.
    if (v == ECONNRESET || v == EPIPE ||
        (!e.codigo && e.texto == "el otro equipo cerró la conexión")) {
      return "El otro equipo cortó la conexión.";
    }
    if (v == EHOSTUNREACH || v == ENETUNREACH || v == ETIMEDOUT) {
      return "Ese equipo no responde. Revisa la dirección y que estén en la misma red.";
    }
    if (v == EADDRINUSE) {
      return fmt::format("Otro programa está usando el puerto {}. Ciérralo y vuelve a intentar.",
                         PUERTO_LOCAL);
    }
  }
  return e.mostrar();
}

std::string SesionAbierta::json() const {
  Json j;
  j["nombre"] = nombre;
  j["ancho"] = ancho;
  j["alto"] = alto;
  j["porServidor"] = por_servidor;
  j["codec"] = codec;
  j["archivos"] = archivos;
  j["ctrlAltSupr"] = ctrl_alt_supr;
  return json_texto(j);
}

std::string ErrorSesionVisor::json() const {
  Json j;
  j["mensaje"] = mensaje;
  j["cuenta"] = cuenta;
  j["clave"] = clave;
  j["turno"] = turno;
  return json_texto(j);
}

std::string solo_digitos(std::string_view t) {
  std::string r;
  for (char c : t) {
    if (c >= '0' && c <= '9') r.push_back(c);
  }
  return r;
}

Resultado<DireccionDestino> resolver_destino(std::string_view destino) {
  const std::string t(encuentro::recortar_espacios(destino));
  // A socket address: IPv4 with a port, or a bracketed IPv6 with a port.
  if (!t.empty() && t.front() == '[') {
    auto cierre = t.find("]:");
    std::uint16_t puerto;
    if (cierre != std::string::npos && leer_puerto(std::string_view(t).substr(cierre + 2), puerto)) {
      std::string ip = t.substr(1, cierre - 1);
      if (es_ipv6(ip)) return DireccionDestino{ip, puerto, true};
    }
  }
  if (auto dos = t.rfind(':'); dos != std::string::npos) {
    std::uint16_t puerto;
    std::string ip = t.substr(0, dos);
    if (es_ipv4(ip) && leer_puerto(std::string_view(t).substr(dos + 1), puerto)) {
      return DireccionDestino{ip, puerto, false};
    }
  }
  if (es_ipv4(t)) return DireccionDestino{t, PUERTO_LOCAL, false};
  if (es_ipv6(t)) return DireccionDestino{t, PUERTO_LOCAL, true};

  // A name, with its port after the last ':' when it has one.
  std::string nombre = t;
  std::uint16_t puerto = PUERTO_LOCAL;
  if (auto dos = t.rfind(':'); dos != std::string::npos) {
    if (!leer_puerto(std::string_view(t).substr(dos + 1), puerto)) {
      return std::unexpected(ErrorNucleo::red("invalid port value"));
    }
    nombre = t.substr(0, dos);
  }
  addrinfo pista{};
  pista.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  if (int r = ::getaddrinfo(nombre.c_str(), nullptr, &pista, &lista); r != 0) {
    if (r == EAI_SYSTEM) return std::unexpected(error_de_sistema());
    return std::unexpected(ErrorNucleo::red(::gai_strerror(r)));
  }
  std::optional<DireccionDestino> elegida;
  for (addrinfo* a = lista; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, ip, sizeof ip);
    elegida = DireccionDestino{ip, puerto, false};
    break;
  }
  ::freeaddrinfo(lista);
  if (!elegida) return std::unexpected(ErrorNucleo::rechazado(fmt::format(fmt::runtime(texto::NO_ENCONTRADO), t)));
  return *elegida;
}

LlamarEquipo llamar_por_servidor() { return llamar_por_servidor(encuentro::cliente::AjustesRelevo{}); }

LlamarEquipo llamar_por_servidor(const encuentro::cliente::AjustesRelevo& ajustes) {
  return [ajustes](const std::string& servidor, const std::string& llamada,
                   std::function<void()> avisar) -> Resultado<int> {
    namespace cl = encuentro::cliente;
    auto r = cl::esperar_tarea_red<cl::FlujoLocal>(
        cl::llamar_equipo(servidor, llamada, std::move(avisar), ajustes));
    if (r) return r->release();
    const cl::ErrorEncuentro& e = r.error();
    switch (e.tipo) {
      case cl::ErrorEncuentro::Tipo::Red: return std::unexpected(ErrorNucleo{ErrorNucleo::Tipo::Red, e.texto, e.codigo});
      case cl::ErrorEncuentro::Tipo::Rechazado: return std::unexpected(ErrorNucleo::rechazado(e.texto));
      case cl::ErrorEncuentro::Tipo::Cuenta: return std::unexpected(ErrorNucleo::cuenta(e.texto));
      case cl::ErrorEncuentro::Tipo::Protocolo: break;
    }
    return std::unexpected(ErrorNucleo::protocolo(e.texto));
  };
}

// ---------------------------------------------------------------- the flow

namespace {

struct Datos {
  std::optional<encuentro::IdEquipo> id;
  std::string clave;
  std::optional<std::string> pase;
  std::optional<std::string> boleto;
  bool desatendido = false;
};

// Steps 5 to 11.
Resultado<Abierta> abrir(const PeticionConectar& p, const Datos& d,
                         const std::optional<std::string>& servidor,
                         const std::shared_ptr<SalidaVisor>& salida, const OpcionesVisor& o) {
  namespace pr = protocolo;
  const std::string nombre = o.nombre.empty() ? anfitrion::nombre_del_equipo() : o.nombre;
  Sumidero sumidero = reenviar_suceso(salida);

  SocketPropio s;
  if (d.id) {
    if (!servidor || encuentro::recortar_espacios(*servidor).empty()) {
      return std::unexpected(ErrorNucleo::rechazado(std::string(texto::SIN_SERVIDOR)));
    }
    std::string llamada = fmt::format("LLAMAR {} {}", *d.id, d.pase.value_or("-"));
    if (d.desatendido) llamada += d.boleto ? fmt::format(" desatendido {}", *d.boleto) : " desatendido";
    const LlamarEquipo llamar = o.llamar ? o.llamar : llamar_por_servidor();
    auto r = llamar(std::string(encuentro::recortar_espacios(*servidor)), llamada, avisar_directa(salida));
    if (!r) return std::unexpected(r.error());
    s.fd = *r;
  } else {
    auto dir = resolver_destino(p.destino);
    if (!dir) return std::unexpected(dir.error());
    auto r = conectar_tcp(*dir, o.tiempos.conectar);
    if (!r) return std::unexpected(r.error());
    s.fd = *r;
  }

  const int uno = 1;
  if (::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno) != 0) {
    return std::unexpected(error_de_sistema());
  }
  if (auto r = canal::poner_espera_lectura(s.fd, o.tiempos.espera_apreton); !r) return std::unexpected(r.error());

  const std::string secreto = d.desatendido ? d.clave : solo_digitos(d.clave);
  auto c = canal::crear_canal(s.fd);
  if (!c) return std::unexpected(c.error());
  if (auto r = canal::negociar_como_visor(*c, canal::bytes_de(secreto)); !r) return std::unexpected(r.error());

  if (auto r = canal::enviar_mensaje(c->escritor, pr::Hola{nombre, p.codecs, SISTEMA_VISOR, CAPACIDADES_VISOR}); !r) {
    return std::unexpected(r.error());
  }
  auto m = canal::recibir_mensaje(c->lector);
  if (!m) return std::unexpected(m.error());
  pr::Bienvenida b;
  if (auto* bi = std::get_if<pr::Bienvenida>(&*m)) b = std::move(*bi);
  else if (auto* re = std::get_if<pr::Rechazo>(&*m)) return std::unexpected(ErrorNucleo::rechazado(re->motivo));
  else return std::unexpected(ErrorNucleo::protocolo(fmt::format("se esperaba la bienvenida: {}", pr::depurar(*m))));

  if (auto r = canal::poner_espera_lectura(s.fd, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = c->lector.poner_espera(std::nullopt); !r) return std::unexpected(r.error());

  auto sesion = std::make_shared<SesionVisor>();
  auto [emisor, receptor] = crear_cola_mensajes();
  std::optional<portapapeles::EmisorTextos> textos;
  try {
    if ((b.capacidades & pr::capacidad::PORTAPAPELES) && o.portapapeles) {
      if (auto local = o.portapapeles()) {
        auto [e, r] = portapapeles::crear_cola();
        try {
          sesion->hilo_portapapeles = plataforma::lanzar_hilo(
              "tolva-portapapeles",
              [local = std::shared_ptr<portapapeles::PortapapelesLocal>(std::move(local)),
               r = std::move(r), emisor, t = o.tiempos.portapapeles]() mutable {
                sincronizar_portapapeles_visor(*local, std::move(r), emisor, t);
              });
          textos = std::move(e);
        } catch (const std::system_error&) {
          // The session goes on without clipboard sync.
        }
      }
    }
    sesion->transferencias = crear_transferencias(b.capacidades & pr::capacidad::ARCHIVOS, sumidero,
                                                  o.tiempos.archivos);
    // The writer first: a reader that could not be started then leaves no thread behind
    // that would tell the page of an end.
    std::promise<void> terminado;
    sesion->envio_terminado = terminado.get_future();
    sesion->desagote = o.tiempos.desagote;
    sesion->hilo_envio = plataforma::lanzar_hilo(
        "tolva-envio", [r = std::move(receptor), w = std::move(c->escritor),
                        t = std::move(terminado)]() mutable {
          enviar_al_anfitrion(std::move(r), std::move(w));
          t.set_value();
        });
    sesion->socket = s.fd;
    sesion->envio = emisor;
    LazoVisor lazo{std::move(c->lector), emisor, sumidero, std::move(textos), sesion->transferencias,
                   sesion->cerrando};
    sesion->hilo_visor = plataforma::lanzar_hilo(
        "tolva-visor", [l = std::move(lazo)]() mutable { recibir_del_anfitrion(std::move(l)); });
  } catch (const std::system_error& e) {
    // The session's destructor closes the connection and waits for what did start; the
    // clipboard thread ends once its queue closes.
    textos.reset();
    sesion->socket = s.soltar();
    sesion.reset();
    return std::unexpected(ErrorNucleo::red(e.code()));
  }
  s.soltar();  // the session's now

  SesionAbierta a;
  a.nombre = b.nombre;
  a.ancho = b.ancho;
  a.alto = b.alto;
  a.por_servidor = d.id.has_value();
  a.codec = b.codec == pr::codec::H264 ? "h264" : "jpeg";
  a.archivos = b.capacidades & pr::capacidad::ARCHIVOS;
  a.ctrl_alt_supr = b.capacidades & pr::capacidad::CTRL_ALT_SUPR;
  return Abierta{std::move(sesion), std::move(a)};
}

}  // namespace

std::expected<SesionAbierta, ErrorSesionVisor> abrir_sesion_visor(ServiciosApp& app,
                                                                  PeticionConectar p,
                                                                  CanalesPagina canales,
                                                                  const OpcionesVisor& o) {
  // 1. Close an open session. It is dropped outside the slot's lock: its threads can take a
  // while to end (the X clipboard waits for the desktop's manager to keep a copy).
  std::shared_ptr<SesionVisor> vieja;
  {
    auto& ranura = app.ranura_visor();
    std::lock_guard l(ranura.m);
    vieja = std::move(ranura.sesion);
    if (vieja) cerrar_visor(*vieja);
  }
  vieja.reset();
  // 2. Settings.
  const auto servidor = app.servidor_configurado();
  Datos d;
  d.id = encuentro::leer_id(p.destino);
  d.desatendido = p.desatendido;
  const bool empresa = app.tiene_empresa();
  const bool usar_recordada = p.desatendido && !empresa && p.codigo.empty();
  auto turno_perdido = [] {
    return ErrorSesionVisor{std::string(texto::EMPRESA_SIN_TURNO), false, false, true};
  };
  auto fallo_cuenta = [&](const ErrorCuenta& e) {
    app.olvidar_turno_si_cerrado(e.tipo);
    return ErrorSesionVisor{describir_error_cuenta(e), false, false, e.tipo == 1 || e.tipo == 2};
  };

  // 3. Tickets and password.
  if (empresa && d.id && p.desatendido) {
    auto turno = app.obtener_turno();
    if (!turno) return std::unexpected(turno_perdido());
    Json cuerpo;
    cuerpo["anfitrion"] = *d.id;
    auto r = app.enviar_json_turno(turno->base + "/turno/boleto", turno->credencial, turno->token,
                                   nlohmann::json(cuerpo));
    if (!r) return std::unexpected(fallo_cuenta(r.error()));
    const auto& v = *r;
    auto texto_de = [&](const char* k) -> const nlohmann::json* {
      if (!v.is_object() || !v.contains(k) || !v[k].is_string()) return nullptr;
      return &v[k];
    };
    auto* bo = texto_de("boleto");
    auto* cl = texto_de("clave");
    auto* pa = texto_de("pase");
    if (!bo || !cl || !pa) return std::unexpected(fallo_cuenta(ErrorCuenta{0, {}}));
    d.boleto = bo->get<std::string>();
    d.clave = cl->get<std::string>();
    d.pase = pa->get<std::string>();
  } else if (empresa && d.id) {
    const std::uint64_t ahora = ahora_unix();
    if (auto guardado = app.pase_turno(); guardado && guardado->vence > ahora + 60) {
      d.pase = guardado->pase;
    } else {
      auto turno = app.obtener_turno();
      if (!turno) return std::unexpected(turno_perdido());
      auto r = app.enviar_json_turno(turno->base + "/turno/pase", turno->credencial, turno->token,
                                     nlohmann::json::object());
      if (!r) return std::unexpected(fallo_cuenta(r.error()));
      const auto& v = *r;
      if (!v.is_object() || !v.contains("pase") || !v["pase"].is_string() || !v.contains("vence") ||
          !v["vence"].is_number_unsigned()) {
        return std::unexpected(fallo_cuenta(ErrorCuenta{0, {}}));
      }
      d.pase = v["pase"].get<std::string>();
      app.guardar_pase_turno(PaseGuardado{*d.pase, v["vence"].get<std::uint64_t>()});
    }
    d.clave = p.codigo;
  } else if (!empresa && d.id) {
    d.pase = app.obtener_pase();
    if (usar_recordada) {
      auto recordada = clave_recordada(app, *d.id);
      if (!recordada) {
        return std::unexpected(ErrorSesionVisor{std::string(texto::ESCRIBE_CLAVE), false, true, false});
      }
      d.clave = std::move(*recordada);
    } else {
      d.clave = p.codigo;
    }
  } else {
    d.clave = p.codigo;
  }

  // 4.-11.
  auto salida = std::make_shared<SalidaVisor>();
  salida->cuadros = std::move(canales.cuadros);
  salida->eventos = std::move(canales.eventos);
  salida->fin = std::move(canales.fin);
  auto abierta = abrir(p, d, servidor, salida, o);
  salida.reset();
  if (!abierta) {
    const ErrorNucleo& e = abierta.error();
    if (e.tipo == ErrorNucleo::Tipo::Cuenta) {
      app.olvidar_pases();
      return std::unexpected(ErrorSesionVisor{describir_error(e), !empresa, false, empresa});
    }
    if (e.tipo == ErrorNucleo::Tipo::Rechazado && p.desatendido && !empresa) {
      const bool clave = contiene_clave(e.texto);
      if (clave && usar_recordada && d.id) app.borrar_llavero(entrada_clave(*d.id));
      return std::unexpected(ErrorSesionVisor{e.texto, false, clave, false});
    }
    if (e.tipo == ErrorNucleo::Tipo::Red && d.id && servidor) {
      return std::unexpected(ErrorSesionVisor{
          fmt::format(fmt::runtime(texto::SERVIDOR_INALCANZABLE), *servidor), false, false, false});
    }
    return std::unexpected(ErrorSesionVisor{describir_error(e), false, false, false});
  }

  // 12. Remember the password.
  if (d.id && p.desatendido && p.recordar && !empresa) {
    (void)app.guardar_llavero(entrada_clave(*d.id), d.clave);
  }
  // 13. Keep the session; one another connect stored meanwhile is dropped outside the lock.
  {
    auto& ranura = app.ranura_visor();
    std::lock_guard l(ranura.m);
    vieja = std::move(ranura.sesion);
    if (vieja) cerrar_visor(*vieja);
    ranura.sesion = std::move(abierta->sesion);
  }
  vieja.reset();
  return std::move(abierta->respuesta);
}

}  // namespace nucleo::visor
