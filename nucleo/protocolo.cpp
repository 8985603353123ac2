#include "nucleo/protocolo.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace nucleo::protocolo {

namespace {

// Wire tags, in the order of the variant's alternatives.
constexpr std::uint8_t ETIQUETAS[] = {10, 1, 2, 3, 4, 12, 13, 11, 5, 6, 7, 8,
                                      9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
static_assert(std::size(ETIQUETAS) == std::variant_size_v<Mensaje>);

constexpr std::string_view NOMBRES[] = {
    "Apreton", "Hola",       "Bienvenida", "Rechazo",      "Cuadro",  "Video",
    "PedirClave", "Listo",   "Raton",      "Boton",        "Rueda",   "Tecla",
    "Adios",   "Archivo",    "Trozo",      "TrozoListo",   "ArchivoFin", "PedirCarpeta",
    "Carpeta", "PedirArchivo", "Bloqueo",  "CtrlAltSupr",  "Portapapeles"};
static_assert(std::size(NOMBRES) == std::variant_size_v<Mensaje>);

// ---- writing ----

void poner_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void poner_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void poner_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void poner_u64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void poner_bool(Bytes& b, bool v) { b.push_back(v ? 1 : 0); }
void poner_f32(Bytes& b, float v) { poner_u32(b, std::bit_cast<std::uint32_t>(v)); }
void poner_resto(Bytes& b, const void* datos, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(datos);
  b.insert(b.end(), p, p + n);
}

std::string_view como_texto(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

ErrorNucleo fuera_de_limite(std::string_view que) {
  return ErrorNucleo::protocolo(fmt::format("{} demasiado largo para enviarlo", que));
}

// Every str, bytes16 and entry list within what its u16 length can say.
Resultado<void> comprobar_limites(const Mensaje& m) {
  auto texto = [](std::size_t n) { return n <= LARGO_MAXIMO_TEXTO; };
  bool bien = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Apreton>) return texto(v.parte.size());
        else if constexpr (std::is_same_v<T, Hola> || std::is_same_v<T, Bienvenida>)
          return texto(v.nombre.size());
        else if constexpr (std::is_same_v<T, Rechazo>) return texto(v.motivo.size());
        else if constexpr (std::is_same_v<T, Tecla>) return texto(v.codigo.size());
        else if constexpr (std::is_same_v<T, Archivo>) return texto(v.nombre.size());
        else if constexpr (std::is_same_v<T, ArchivoFin>) return texto(v.error.size());
        else if constexpr (std::is_same_v<T, PedirCarpeta> || std::is_same_v<T, PedirArchivo>)
          return texto(v.ruta.size());
        else if constexpr (std::is_same_v<T, Carpeta>) {
          if (!texto(v.ruta.size()) || !texto(v.padre.size()) || !texto(v.error.size()) ||
              v.entradas.size() > ENTRADAS_MAXIMAS)
            return false;
          for (const auto& e : v.entradas)
            if (!texto(e.nombre.size())) return false;
          return true;
        } else
          return true;
      },
      m);
  if (!bien) return std::unexpected(fuera_de_limite(nombre_de(m)));
  return {};
}

// ---- reading ----

// A cursor over the payload; every read that runs past the end is "mensaje cortado".
class Lector {
 public:
  explicit Lector(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t posicion() const { return pos_; }
  std::size_t quedan() const { return b_.size() - pos_; }

  Resultado<std::uint8_t> u8() {
    if (quedan() < 1) return std::unexpected(cortado());
    return b_[pos_++];
  }
  Resultado<std::uint16_t> u16() {
    if (quedan() < 2) return std::unexpected(cortado());
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Resultado<std::uint32_t> u32() {
    if (quedan() < 4) return std::unexpected(cortado());
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  Resultado<std::uint64_t> u64() {
    if (quedan() < 8) return std::unexpected(cortado());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  Resultado<bool> booleano() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }
  Resultado<Bytes> bytes16() {
    auto n = u16();
    if (!n) return std::unexpected(n.error());
    if (quedan() < *n) return std::unexpected(cortado());
    Bytes v(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
            b_.begin() + static_cast<std::ptrdiff_t>(pos_ + *n));
    pos_ += *n;
    return v;
  }
  Resultado<std::string> str() {
    auto n = u16();
    if (!n) return std::unexpected(n.error());
    if (quedan() < *n) return std::unexpected(cortado());
    std::string v(reinterpret_cast<const char*>(b_.data()) + pos_, *n);
    pos_ += *n;
    if (!es_utf8(v)) return std::unexpected(no_utf8());
    return v;
  }

  static ErrorNucleo cortado() { return ErrorNucleo::protocolo("mensaje cortado"); }
  static ErrorNucleo no_utf8() { return ErrorNucleo::protocolo("texto que no es UTF-8"); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Reads each field in order; the first failure stops the chain.
#define LEER(destino, expresion)                           \
  do {                                                     \
    auto leido_ = (expresion);                             \
    if (!leido_) return std::unexpected(leido_.error());   \
    destino = std::move(*leido_);                          \
  } while (0)

// The bulk field of a message: the payload itself without its first `cabecera` bytes,
// moved down in place so the buffer is not copied.
Bytes quitar_cabecera(Bytes& payload, std::size_t cabecera) {
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cabecera));
  return std::move(payload);
}

Resultado<Mensaje> decodificar_campos(std::uint8_t tag, std::span<const std::uint8_t> p) {
  Lector l(p);
  l.u8().value();  // the tag, already known
  switch (tag) {
    case 1: {
      Hola h;
      LEER(h.nombre, l.str());
      LEER(h.codecs, l.u8());
      if (l.quedan() > 0) LEER(h.sistema, l.u8());
      if (l.quedan() > 0) LEER(h.capacidades, l.u8());
      return h;
    }
    case 2: {
      Bienvenida b;
      LEER(b.nombre, l.str());
      LEER(b.ancho, l.u32());
      LEER(b.alto, l.u32());
      LEER(b.codec, l.u8());
      if (l.quedan() > 0) LEER(b.capacidades, l.u8());
      return b;
    }
    case 3: {
      Rechazo r;
      LEER(r.motivo, l.str());
      return r;
    }
    case 5: {
      Raton r;
      std::uint32_t x = 0, y = 0;
      LEER(x, l.u32());
      LEER(y, l.u32());
      r.x = std::bit_cast<float>(x);
      r.y = std::bit_cast<float>(y);
      return r;
    }
    case 6: {
      std::uint8_t boton = 0;
      Boton b;
      LEER(boton, l.u8());
      if (boton > 2) return std::unexpected(ErrorNucleo::protocolo(
                         fmt::format("botón desconocido: {}", boton)));
      b.boton = static_cast<BotonRaton>(boton);
      LEER(b.presionado, l.booleano());
      return b;
    }
    case 7: {
      Rueda r;
      std::uint16_t dx = 0, dy = 0;
      LEER(dx, l.u16());
      LEER(dy, l.u16());
      r.dx = static_cast<std::int16_t>(dx);
      r.dy = static_cast<std::int16_t>(dy);
      return r;
    }
    case 8: {
      Tecla t;
      LEER(t.codigo, l.str());
      LEER(t.presionado, l.booleano());
      return t;
    }
    case 9: return Adios{};
    case 10: {
      Apreton a;
      LEER(a.version, l.u16());
      LEER(a.parte, l.bytes16());
      return a;
    }
    case 11: return Listo{};
    case 13: return PedirClave{};
    case 14: {
      Archivo a;
      LEER(a.id, l.u32());
      LEER(a.nombre, l.str());
      LEER(a.tamano, l.u64());
      return a;
    }
    case 16: {
      TrozoListo t;
      LEER(t.id, l.u32());
      return t;
    }
    case 17: {
      ArchivoFin f;
      LEER(f.id, l.u32());
      LEER(f.error, l.str());
      return f;
    }
    case 18: {
      PedirCarpeta c;
      LEER(c.ruta, l.str());
      return c;
    }
    case 19: {
      Carpeta c;
      std::uint16_t n = 0;
      LEER(c.ruta, l.str());
      LEER(c.padre, l.str());
      LEER(c.error, l.str());
      LEER(n, l.u16());
      c.entradas.reserve(n);
      for (std::uint16_t i = 0; i < n; ++i) {
        EntradaCarpeta e;
        LEER(e.nombre, l.str());
        LEER(e.carpeta, l.booleano());
        LEER(e.tamano, l.u64());
        c.entradas.push_back(std::move(e));
      }
      return c;
    }
    case 20: {
      PedirArchivo a;
      LEER(a.id, l.u32());
      LEER(a.ruta, l.str());
      return a;
    }
    case 21: {
      std::uint8_t motivo = 0;
      LEER(motivo, l.u8());
      Bloqueo b;
      b.motivo = motivo == 1   ? MotivoBloqueo::Administrador
                 : motivo == 2 ? MotivoBloqueo::Protegida
                               : MotivoBloqueo::Ninguno;
      return b;
    }
    case 22: return CtrlAltSupr{};
    default:
      return std::unexpected(ErrorNucleo::protocolo(fmt::format("tipo desconocido: {}", tag)));
  }
}

#undef LEER

// ---- debugging text ----

constexpr std::size_t BYTES_A_MOSTRAR = 16;
constexpr std::size_t TEXTO_A_MOSTRAR = 64;

void depurar_bytes(std::string& s, const Bytes& b) {
  s += fmt::format("<{} bytes> [", b.size());
  for (std::size_t i = 0; i < b.size() && i < BYTES_A_MOSTRAR; ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  if (b.size() > BYTES_A_MOSTRAR) s += ", ...";
  s += "]";
}

void depurar_texto(std::string& s, std::string_view t) {
  bool largo = t.size() > TEXTO_A_MOSTRAR;
  if (largo) {
    std::size_t corte = TEXTO_A_MOSTRAR;
    while (corte > 0 && (static_cast<unsigned char>(t[corte]) & 0xC0) == 0x80) --corte;
    t = t.substr(0, corte);
  }
  s += '"';
  for (unsigned char c : t) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      s += fmt::format("\\u{{{:x}}}", c);
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
  if (largo) s += "...";
}

class Depurador {
 public:
  explicit Depurador(std::string_view nombre) : s_(nombre) {}
  Depurador& campo(std::string_view nombre, std::string valor) {
    s_ += primero_ ? " { " : ", ";
    primero_ = false;
    s_ += nombre;
    s_ += ": ";
    s_ += valor;
    return *this;
  }
  std::string fin() {
    if (!primero_) s_ += " }";
    return std::move(s_);
  }

 private:
  std::string s_;
  bool primero_ = true;
};

std::string d_texto(std::string_view t) {
  std::string s;
  depurar_texto(s, t);
  return s;
}
std::string d_bytes(const Bytes& b) {
  std::string s;
  depurar_bytes(s, b);
  return s;
}
std::string d_bool(bool b) { return b ? "true" : "false"; }
std::string d_f32(float f) { return fmt::format("{}", f); }

}  // namespace

bool Raton::operator==(const Raton& o) const {
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(o.x) &&
         std::bit_cast<std::uint32_t>(y) == std::bit_cast<std::uint32_t>(o.y);
}

std::uint8_t etiqueta(const Mensaje& m) { return ETIQUETAS[m.index()]; }

std::string_view nombre_de(const Mensaje& m) { return NOMBRES[m.index()]; }

Resultado<void> comprobar_codificable(const Mensaje& m) { return comprobar_limites(m); }

bool es_utf8(std::string_view t) {
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t largo;
    std::uint32_t minimo;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      largo = 2, minimo = 0x80, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      largo = 3, minimo = 0x800, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      largo = 4, minimo = 0x10000, cp = c & 0x07u;
    } else {
      return false;
    }
    if (n - i < largo) return false;
    for (std::size_t k = 1; k < largo; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += largo;
  }
  return true;
}

void escribir_texto(Bytes& salida, std::string_view bytes) {
  poner_u16(salida, static_cast<std::uint16_t>(bytes.size()));
  poner_resto(salida, bytes.data(), bytes.size());
}

Resultado<void> codificar_en(Bytes& b, const Mensaje& m) {
  if (auto r = comprobar_limites(m); !r) return r;
  poner_u8(b, etiqueta(m));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Apreton>) {
          poner_u16(b, v.version);
          escribir_texto(b, como_texto(v.parte));
        } else if constexpr (std::is_same_v<T, Hola>) {
          escribir_texto(b, v.nombre);
          poner_u8(b, v.codecs);
          poner_u8(b, v.sistema);
          poner_u8(b, v.capacidades);
        } else if constexpr (std::is_same_v<T, Bienvenida>) {
          escribir_texto(b, v.nombre);
          poner_u32(b, v.ancho);
          poner_u32(b, v.alto);
          poner_u8(b, v.codec);
          poner_u8(b, v.capacidades);
        } else if constexpr (std::is_same_v<T, Rechazo>) {
          escribir_texto(b, v.motivo);
        } else if constexpr (std::is_same_v<T, Cuadro>) {
          poner_resto(b, v.jpeg.data(), v.jpeg.size());
        } else if constexpr (std::is_same_v<T, Video>) {
          poner_bool(b, v.clave);
          poner_resto(b, v.datos.data(), v.datos.size());
        } else if constexpr (std::is_same_v<T, Raton>) {
          poner_f32(b, v.x);
          poner_f32(b, v.y);
        } else if constexpr (std::is_same_v<T, Boton>) {
          poner_u8(b, static_cast<std::uint8_t>(v.boton));
          poner_bool(b, v.presionado);
        } else if constexpr (std::is_same_v<T, Rueda>) {
          poner_u16(b, static_cast<std::uint16_t>(v.dx));
          poner_u16(b, static_cast<std::uint16_t>(v.dy));
        } else if constexpr (std::is_same_v<T, Tecla>) {
          escribir_texto(b, v.codigo);
          poner_bool(b, v.presionado);
        } else if constexpr (std::is_same_v<T, Archivo>) {
          poner_u32(b, v.id);
          escribir_texto(b, v.nombre);
          poner_u64(b, v.tamano);
        } else if constexpr (std::is_same_v<T, Trozo>) {
          poner_u32(b, v.id);
          poner_resto(b, v.datos.data(), v.datos.size());
        } else if constexpr (std::is_same_v<T, TrozoListo>) {
          poner_u32(b, v.id);
        } else if constexpr (std::is_same_v<T, ArchivoFin>) {
          poner_u32(b, v.id);
          escribir_texto(b, v.error);
        } else if constexpr (std::is_same_v<T, PedirCarpeta>) {
          escribir_texto(b, v.ruta);
        } else if constexpr (std::is_same_v<T, Carpeta>) {
          escribir_texto(b, v.ruta);
          escribir_texto(b, v.padre);
          escribir_texto(b, v.error);
          poner_u16(b, static_cast<std::uint16_t>(v.entradas.size()));
          for (const auto& e : v.entradas) {
            escribir_texto(b, e.nombre);
            poner_bool(b, e.carpeta);
            poner_u64(b, e.tamano);
          }
        } else if constexpr (std::is_same_v<T, PedirArchivo>) {
          poner_u32(b, v.id);
          escribir_texto(b, v.ruta);
        } else if constexpr (std::is_same_v<T, Bloqueo>) {
          poner_u8(b, static_cast<std::uint8_t>(v.motivo));
        } else if constexpr (std::is_same_v<T, Portapapeles>) {
          poner_resto(b, v.texto.data(), v.texto.size());
        }
        // PedirClave, Listo, Adios, CtrlAltSupr: the tag alone.
      },
      m);
  return {};
}

Resultado<Bytes> codificar_mensaje(const Mensaje& m) {
  Bytes b;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cuadro>) b.reserve(v.jpeg.size() + 1);
        else if constexpr (std::is_same_v<T, Video>) b.reserve(v.datos.size() + 2);
        else if constexpr (std::is_same_v<T, Trozo>) b.reserve(v.datos.size() + 5);
        else if constexpr (std::is_same_v<T, Portapapeles>) b.reserve(v.texto.size() + 1);
        else b.reserve(64);
      },
      m);
  if (auto r = codificar_en(b, m); !r) return std::unexpected(r.error());
  return b;
}

namespace {

// Both decoders: `bulto(n)` gives the bulk field that follows an n-byte header.
template <typename Bulto>
Resultado<Mensaje> decodificar(std::span<const std::uint8_t> payload, Bulto&& bulto) {
  if (payload.empty()) return std::unexpected(ErrorNucleo::protocolo("mensaje vacío"));
  std::uint8_t tag = payload[0];
  switch (tag) {
    case 4: return Cuadro{bulto(1)};
    case 12: {
      if (payload.size() < 2) return std::unexpected(Lector::cortado());
      bool clave = payload[1] != 0;
      return Video{clave, bulto(2)};
    }
    case 15: {
      if (payload.size() < 5) return std::unexpected(Lector::cortado());
      std::uint32_t id = (std::uint32_t{payload[1]} << 24) | (std::uint32_t{payload[2]} << 16) |
                         (std::uint32_t{payload[3]} << 8) | payload[4];
      return Trozo{id, bulto(5)};
    }
    case 23: {
      std::string_view texto(reinterpret_cast<const char*>(payload.data()) + 1,
                             payload.size() - 1);
      if (!es_utf8(texto)) return std::unexpected(Lector::no_utf8());
      return Portapapeles{std::string(texto)};
    }
    default: return decodificar_campos(tag, payload);
  }
}

}  // namespace

Resultado<Mensaje> decodificar_mensaje(Bytes payload) {
  const std::span<const std::uint8_t> vista(payload);
  return decodificar(vista, [&](std::size_t n) { return quitar_cabecera(payload, n); });
}

Resultado<Mensaje> decodificar_prestado(std::span<const std::uint8_t> payload) {
  return decodificar(payload, [&](std::size_t n) { return Bytes(payload.begin() + n, payload.end()); });
}

std::string depurar(const Mensaje& m) {
  Depurador d(nombre_de(m));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Apreton>) {
          d.campo("version", std::to_string(v.version)).campo("parte", d_bytes(v.parte));
        } else if constexpr (std::is_same_v<T, Hola>) {
          d.campo("nombre", d_texto(v.nombre))
              .campo("codecs", std::to_string(v.codecs))
              .campo("sistema", std::to_string(v.sistema))
              .campo("capacidades", std::to_string(v.capacidades));
        } else if constexpr (std::is_same_v<T, Bienvenida>) {
          d.campo("nombre", d_texto(v.nombre))
              .campo("ancho", std::to_string(v.ancho))
              .campo("alto", std::to_string(v.alto))
              .campo("codec", std::to_string(v.codec))
              .campo("capacidades", std::to_string(v.capacidades));
        } else if constexpr (std::is_same_v<T, Rechazo>) {
          d.campo("motivo", d_texto(v.motivo));
        } else if constexpr (std::is_same_v<T, Cuadro>) {
          d.campo("jpeg", d_bytes(v.jpeg));
        } else if constexpr (std::is_same_v<T, Video>) {
          d.campo("clave", d_bool(v.clave)).campo("datos", d_bytes(v.datos));
        } else if constexpr (std::is_same_v<T, Raton>) {
          d.campo("x", d_f32(v.x)).campo("y", d_f32(v.y));
        } else if constexpr (std::is_same_v<T, Boton>) {
          constexpr std::string_view botones[] = {"Izquierdo", "Medio", "Derecho"};
          d.campo("boton", std::string(botones[static_cast<int>(v.boton) % 3]))
              .campo("presionado", d_bool(v.presionado));
        } else if constexpr (std::is_same_v<T, Rueda>) {
          d.campo("dx", std::to_string(v.dx)).campo("dy", std::to_string(v.dy));
        } else if constexpr (std::is_same_v<T, Tecla>) {
          d.campo("codigo", d_texto(v.codigo)).campo("presionado", d_bool(v.presionado));
        } else if constexpr (std::is_same_v<T, Archivo>) {
          d.campo("id", std::to_string(v.id))
              .campo("nombre", d_texto(v.nombre))
              .campo("tamano", std::to_string(v.tamano));
        } else if constexpr (std::is_same_v<T, Trozo>) {
          d.campo("id", std::to_string(v.id)).campo("datos", d_bytes(v.datos));
        } else if constexpr (std::is_same_v<T, TrozoListo>) {
          d.campo("id", std::to_string(v.id));
        } else if constexpr (std::is_same_v<T, ArchivoFin>) {
          d.campo("id", std::to_string(v.id)).campo("error", d_texto(v.error));
        } else if constexpr (std::is_same_v<T, PedirCarpeta>) {
          d.campo("ruta", d_texto(v.ruta));
        } else if constexpr (std::is_same_v<T, Carpeta>) {
          std::string lista = fmt::format("<{} entradas> [", v.entradas.size());
          for (std::size_t i = 0; i < v.entradas.size() && i < BYTES_A_MOSTRAR; ++i) {
            const auto& e = v.entradas[i];
            if (i) lista += ", ";
            lista += Depurador("Entrada")
                         .campo("nombre", d_texto(e.nombre))
                         .campo("carpeta", d_bool(e.carpeta))
                         .campo("tamano", std::to_string(e.tamano))
                         .fin();
          }
          if (v.entradas.size() > BYTES_A_MOSTRAR) lista += ", ...";
          lista += "]";
          d.campo("ruta", d_texto(v.ruta))
              .campo("padre", d_texto(v.padre))
              .campo("entradas", std::move(lista))
              .campo("error", d_texto(v.error));
        } else if constexpr (std::is_same_v<T, PedirArchivo>) {
          d.campo("id", std::to_string(v.id)).campo("ruta", d_texto(v.ruta));
        } else if constexpr (std::is_same_v<T, Bloqueo>) {
          constexpr std::string_view motivos[] = {"Ninguno", "Administrador", "Protegida"};
          d.campo("motivo", std::string(motivos[static_cast<int>(v.motivo) % 3]));
        } else if constexpr (std::is_same_v<T, Portapapeles>) {
          d.campo("texto", d_texto(v.texto));
        }
      },
      m);
  return d.fin();
}

}  // namespace nucleo::protocolo
