#include "servicio/tuberia.h"

#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <vector>

#include "encuentro/ids.h"
#include "plataforma/credencial.h"
#include "plataforma/sesiones.h"
#include "plataforma/texto.h"

namespace servicio {

namespace fs = std::filesystem;

namespace {

// The code point at `i` of valid UTF-8 text, and its length.
char32_t punto_en(std::string_view t, std::size_t i, std::size_t& largo) {
  const auto b = static_cast<unsigned char>(t[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(t[i + k] & 0x3F); };
  if (b < 0x80) {
    largo = 1;
    return b;
  }
  if (b < 0xE0 && i + 1 < t.size()) {
    largo = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
  }
  if (b < 0xF0 && i + 2 < t.size()) {
    largo = 3;
    return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if (i + 3 < t.size()) {
    largo = 4;
    return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  largo = 1;
  return 0xFFFD;
}

// The pieces of the text between runs of white space.
std::vector<std::string_view> partir_en_espacios(std::string_view t) {
  std::vector<std::string_view> piezas;
  std::size_t inicio = std::string_view::npos;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t largo = 1;
    const bool espacio = encuentro::es_espacio(punto_en(t, i, largo));
    if (espacio && inicio != std::string_view::npos) {
      piezas.push_back(t.substr(inicio, i - inicio));
      inicio = std::string_view::npos;
    } else if (!espacio && inicio == std::string_view::npos) {
      inicio = i;
    }
    i += largo;
  }
  if (inicio != std::string_view::npos) piezas.push_back(t.substr(inicio));
  return piezas;
}

// An unsigned decimal number that may begin with one "+"; nothing for anything else, an empty
// text or a value out of range.
template <typename T>
std::optional<T> leer_natural(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  T valor = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const T cifra = static_cast<T>(c - '0');
    if (valor > (std::numeric_limits<T>::max() - cifra) / 10) return std::nullopt;
    valor = static_cast<T>(valor * 10 + cifra);
  }
  return valor;
}

// A word from outside as it may appear in the log: control characters (C0, DEL, C1) become
// spaces, so no client can forge lines.
std::string para_registro(std::string_view t) {
  std::string r;
  r.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x20 || b == 0x7F) {
      r.push_back(' ');
    } else if (b == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      r.push_back(' ');
      ++i;
    } else {
      r.push_back(static_cast<char>(b));
    }
  }
  return r;
}

// Who may send a word.
enum class Quien { Consola, Ayudante, Cualquiera, Desconocida };

}  // namespace

void limpiar_estado_ayudante(Supervision& supervision, EstadoAyudante& estado) {
  supervision.pid_ayudante.store(0);
  std::lock_guard l(estado.m);
  estado.codigo.clear();
  estado.puerto = 0;
  estado.visor.reset();
  estado.servidor.reset();
}

Cliente identificar(plataforma::ConexionTuberia& conexion) {
  Cliente c;
  c.pid = conexion.par().pid;
  c.uid = conexion.par().uid;
  if (c.pid <= 0) return c;
  std::optional<plataforma::ProcesoAjeno> proceso;
  bool seguro = false;
  if (auto pidfd = conexion.tomar_pidfd()) {
    proceso = plataforma::ProcesoAjeno::desde_pidfd(std::move(pidfd), c.pid);
    seguro = true;
  } else if (auto abierto = plataforma::ProcesoAjeno::abrir(c.pid)) {
    proceso = std::move(*abierto);
  }
  if (!proceso) return c;
  auto sesion = plataforma::sesion_de_proceso(c.pid);
  // The lookup by number was about the connecting process only if that process still runs
  // (and, with a pidfd opened from the number, still holds its end of the connection).
  if (proceso->termino() || (!seguro && !conexion.sigue_conectado())) return c;
  c.proceso = std::move(*proceso);
  if (sesion) {
    if (*sesion) {
      c.clase = Cliente::Clase::EnSesion;
      c.sesion = **sesion;
    } else {
      c.clase = Cliente::Clase::SinSesion;
    }
  }
  return c;
}

Tuberia::Tuberia(Supervision& supervision, EstadoAyudante& estado, const Registro& registro,
                 std::optional<fs::path> datos, Bloqueo bloquear, Tiempos tiempos)
    : supervision_(supervision),
      estado_(estado),
      registro_(registro),
      datos_(std::move(datos)),
      bloquear_(std::move(bloquear)),
      tiempos_(tiempos) {}

std::optional<std::string> Tuberia::sesion_de_consola_de(const Cliente& c) const {
  auto consola = plataforma::sesion_de_consola();
  if (!consola) return std::nullopt;
  switch (c.clase) {
    case Cliente::Clase::EnSesion:
      if (c.sesion == *consola) return consola;
      return std::nullopt;
    case Cliente::Clase::SinSesion:
      if (plataforma::uid_de_sesion(*consola) == c.uid) return consola;
      return std::nullopt;
    case Cliente::Clase::Desconocida:
      return std::nullopt;
  }
  return std::nullopt;
}

bool Tuberia::es_ayudante(const Cliente& c) const {
  // The published pid is the helper's while it is unreaped; the client is that process when
  // its pidfd shows it still runs under that number.
  const pid_t ayudante = supervision_.pid_ayudante.load();
  return ayudante != 0 && c.proceso && c.proceso->es(ayudante);
}

std::string Tuberia::atender(std::string_view bytes, Cliente& cliente) {
  const std::string texto = plataforma::utf8_con_reemplazo(bytes);
  const std::string_view pedido = encuentro::recortar_espacios(texto);
  const auto espacio = pedido.find(' ');
  const std::string_view palabra = pedido.substr(0, espacio);
  const std::string_view resto =
      espacio == std::string_view::npos ? std::string_view{} : pedido.substr(espacio + 1);

  Quien quien = Quien::Desconocida;
  if (palabra == "ESTADO" || palabra == "PARAR" || palabra == "RENOVAR" ||
      palabra == "COMPARTIR" || palabra == "CREDENCIAL" || palabra == "OLVIDAR") {
    quien = Quien::Consola;
  } else if (palabra == "AVISO" || palabra == "ANFITRION") {
    quien = Quien::Ayudante;
  } else if (palabra == "SAS") {
    quien = Quien::Cualquiera;
  }
  if (quien == Quien::Desconocida) {
    registro_.escribir(fmt::format("tubería: pedido desconocido «{}»", para_registro(palabra)));
    return "desconocido";
  }

  const auto consola = quien == Quien::Ayudante ? std::nullopt : sesion_de_consola_de(cliente);
  const bool ayudante = quien == Quien::Consola ? false : es_ayudante(cliente);
  const bool admitido = quien == Quien::Consola    ? consola.has_value()
                        : quien == Quien::Ayudante ? ayudante
                                                   : consola.has_value() || ayudante;
  if (!admitido) {
    registro_.escribir(quien == Quien::Ayudante
                           ? fmt::format("tubería: «{}» de alguien que no es el ayudante: no", palabra)
                           : fmt::format("tubería: «{}» de otra sesión: no", palabra));
    return "no";
  }

  if (palabra == "SAS") {
    registro_.escribir("tubería: pidieron Ctrl+Alt+Supr");
    if (auto en_consola = plataforma::sesion_de_consola(); en_consola && bloquear_) {
      if (auto r = bloquear_(*en_consola); !r)
        registro_.escribir(
            fmt::format("tubería: no se pudo bloquear la sesión {}: {}", *en_consola, r.error()));
    }
    return "ok";
  }
  if (palabra == "ESTADO") return estado(resto);
  if (palabra == "PARAR") {
    supervision_.dejar_de_compartir(cliente.pid);
    return "ok";
  }
  if (palabra == "RENOVAR") {
    registro_.escribir("tubería: la app pidió otro código");
    limpiar_estado_ayudante(supervision_, estado_);
    supervision_.renovar.store(true);
    supervision_.despertar();
    return "ok";
  }
  if (palabra == "COMPARTIR") {
    if (!cliente.proceso) return "error";
    supervision_.pedir_compartir(PedidoApp{std::move(*cliente.proceso), *consola});
    cliente.proceso.reset();
    return "ok";
  }
  if (palabra == "CREDENCIAL") return credencial(resto);
  if (palabra == "OLVIDAR") {
    olvidar();
    return "ok";
  }
  if (palabra == "AVISO") {
    aviso(resto);
    return "ok";
  }
  anfitrion(resto);
  return "ok";
}

std::string Tuberia::estado(std::string_view resto) const {
  const auto desde = leer_natural<std::uint64_t>(encuentro::recortar_espacios(resto));
  std::lock_guard l(estado_.m);
  std::string r = fmt::format(
      "codigo={}\npuerto={}\nvisor={}\nservidor={}\ndetalle={}\nultimo={}", estado_.codigo,
      estado_.puerto, estado_.visor.value_or(""),
      estado_.servidor ? estado_.servidor->first : "",
      estado_.servidor ? estado_.servidor->second : "", estado_.ultimo);
  if (!desde) return r;
  std::size_t dados = 0;
  for (const Aviso& a : estado_.avisos) {
    if (a.numero <= *desde) continue;
    std::string linea = fmt::format("\naviso={}\t{}", a.numero, a.texto);
    if (dados > 0 && r.size() + linea.size() > MAXIMO_ESTADO) break;
    r += linea;
    if (++dados == AVISOS_POR_ESTADO) break;
  }
  return r;
}

void Tuberia::aviso(std::string_view resto) {
  std::string t(resto);
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  std::vector<std::string_view> partes;
  for (std::size_t i = 0;;) {
    const auto tab = t.find('\t', i);
    partes.push_back(std::string_view(t).substr(i, tab == std::string::npos ? tab : tab - i));
    if (tab == std::string::npos) break;
    i = tab + 1;
  }
  auto campo = [&](std::size_t k) {
    return k < partes.size() ? std::string(partes[k]) : std::string();
  };
  std::lock_guard l(estado_.m);
  const std::string_view tipo = partes[0];
  if (tipo == "servidor") {
    estado_.servidor = std::pair(campo(1), campo(2));
  } else if (tipo == "conectado") {
    estado_.visor = campo(1);
    registro_.escribir("tubería: alguien se conectó");
  } else if (tipo == "codigoNuevo") {
    estado_.codigo = campo(1);
  } else if (tipo == "desconectado") {
    estado_.visor.reset();
  }
  estado_.ultimo += 1;
  estado_.avisos.push_back(Aviso{estado_.ultimo, std::move(t)});
  if (estado_.avisos.size() > MAXIMO_AVISOS) estado_.avisos.pop_front();
}

void Tuberia::anfitrion(std::string_view resto) {
  std::lock_guard l(estado_.m);
  for (std::string_view pieza : partir_en_espacios(resto)) {
    if (pieza.starts_with("codigo=")) {
      estado_.codigo = std::string(pieza.substr(7));
    } else if (pieza.starts_with("puerto=")) {
      estado_.puerto = leer_natural<std::uint16_t>(pieza.substr(7)).value_or(0);
    }
  }
  registro_.escribir("tubería: el ayudante empezó a compartir");
}

std::string Tuberia::credencial(std::string_view contenido) {
  if (auto actual = plataforma::leer_credencial(datos_); actual && *actual == contenido)
    return "ok";
  if (!plataforma::guardar_credencial(datos_, contenido)) {
    registro_.escribir("tubería: no se pudo guardar la configuración del equipo");
    return "error";
  }
  registro_.escribir("tubería: la app dejó la configuración del equipo");
  supervision_.renovar.store(true);
  supervision_.despertar();
  return "ok";
}

void Tuberia::olvidar() {
  if (!plataforma::leer_credencial(datos_)) return;
  plataforma::borrar_credencial(datos_);
  registro_.escribir("tubería: la app borró la configuración del equipo");
  supervision_.renovar.store(true);
  supervision_.despertar();
}

void Tuberia::atender_conexion(plataforma::ConexionTuberia& conexion) {
  auto bytes = conexion.leer();
  if (!bytes) return;
  Cliente cliente = identificar(conexion);
  conexion.responder(atender(*bytes, cliente));
}

bool Tuberia::dormir(std::chrono::milliseconds t) {
  std::unique_lock l(m_cierre_);
  return !cierre_.wait_for(l, t, [&] { return cerrada_; });
}

void Tuberia::servir(const fs::path& ruta, std::function<void()> listo) {
  // A series of failures to make the socket is logged once.
  bool avisar_fallo = true;
  for (;;) {
    {
      std::lock_guard l(m_cierre_);
      if (cerrada_) return;
    }
    auto escucha = plataforma::EscuchaTuberia::crear(ruta);
    if (listo) std::exchange(listo, nullptr)();
    if (!escucha) {
      if (avisar_fallo) {
        const auto& f = escucha.error();
        registro_.escribir(
            f.paso == plataforma::FalloEscucha::Paso::Carpeta
                ? fmt::format("no se preparó la carpeta de la tubería (error {})", f.error)
                : fmt::format("no se creó la tubería (error {}; ¿otro programa tiene ese nombre?)",
                              f.error));
        avisar_fallo = false;
      }
      if (!dormir(tiempos_.reintento_tuberia)) return;
      continue;
    }
    {
      std::lock_guard l(m_cierre_);
      if (cerrada_) return;
      escucha_ = &*escucha;
    }
    int error = 0;
    for (;;) {
      auto conexion = escucha->aceptar(tiempos_.espera_cliente);
      if (!conexion) {
        error = conexion.error();
        break;
      }
      atender_conexion(*conexion);
    }
    {
      std::lock_guard l(m_cierre_);
      escucha_ = nullptr;
    }
    if (error == ECANCELED) return;
    registro_.escribir(
        fmt::format("tubería: no se pudo esperar a un cliente (error {}); se vuelve a crear", error));
    avisar_fallo = true;
    escucha = std::unexpected(plataforma::FalloEscucha{plataforma::FalloEscucha::Paso::Socket, 0});
    if (!dormir(tiempos_.reintento_espera)) return;
  }
}

void Tuberia::cerrar() {
  std::lock_guard l(m_cierre_);
  cerrada_ = true;
  if (escucha_) escucha_->cerrar();
  cierre_.notify_all();
}

}  // namespace servicio
