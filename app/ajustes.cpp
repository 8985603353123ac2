#include "app/ajustes.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/json.h"
#include "plataforma/carpetas.h"

namespace app {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// JSON string with the standard escapes, non-ASCII as it is; an invalid UTF-8 sequence becomes
// U+FFFD so the file always reads back.
std::string cadena(const std::string& t) {
  return Json(t).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- strict reading

// The value of "cuenta": null or an object with a text "correo".
bool leer_cuenta_de_archivo(const Json& v, const std::string& ruta, const json::Leido& d,
                            std::optional<Cuenta>& cuenta) {
  if (v.is_null()) {
    cuenta.reset();
    return true;
  }
  if (!v.is_object() || d.repetida(ruta + "/correo")) return false;
  auto c = v.find("correo");
  if (c == v.end() || !c->is_string()) return false;
  cuenta = Cuenta{c->get<std::string>()};
  return true;
}

// The value of "empresa": null or an object with a text "nombre" and "grupo" text or null.
bool leer_empresa_de_archivo(const Json& v, const std::string& ruta, const json::Leido& d,
                             std::optional<Empresa>& empresa) {
  if (v.is_null()) {
    empresa.reset();
    return true;
  }
  if (!v.is_object() || d.repetida(ruta + "/nombre") || d.repetida(ruta + "/grupo")) return false;
  auto n = v.find("nombre");
  if (n == v.end() || !n->is_string()) return false;
  Empresa e{n->get<std::string>(), std::nullopt};
  if (auto g = v.find("grupo"); g != v.end()) {
    if (g->is_string()) e.grupo = g->get<std::string>();
    else if (!g->is_null()) return false;
  }
  empresa = std::move(e);
  return true;
}

constexpr const char* CLAVES[] = {"identidad", "servidor", "cuenta", "desatendido", "empresa"};

// One member by its position in the key order; false when its value does not fit.
bool poner_miembro(std::size_t i, const Json& v, const std::string& ruta, const json::Leido& d,
                   std::string& identidad, Ajustes& a) {
  switch (i) {
    case 0:
      if (!v.is_string()) return false;
      identidad = v.get<std::string>();
      return true;
    case 1:
      if (!v.is_string()) return false;
      a.servidor = v.get<std::string>();
      return true;
    case 2: return leer_cuenta_de_archivo(v, ruta, d, a.cuenta);
    case 3:
      if (!v.is_boolean()) return false;
      a.desatendido = v.get<bool>();
      return true;
    case 4: return leer_empresa_de_archivo(v, ruta, d, a.empresa);
  }
  return false;
}

bool espacio_json(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string error_de(int numero) { return std::strerror(numero); }

}  // namespace

// ---- path

std::optional<fs::path> ruta_ajustes() {
  auto base = plataforma::carpeta_de_configuracion();
  if (!base) return std::nullopt;
  return *base / IDENTIFICADOR / "ajustes.json";
}

// ---- writing

std::string texto_ajustes(const Ajustes& a) {
  std::string t = "{\n";
  t += "  \"identidad\": " + cadena(encuentro::escribir_identidad(a.identidad)) + ",\n";
  t += "  \"servidor\": " + cadena(a.servidor) + ",\n";
  if (a.cuenta) {
    t += "  \"cuenta\": {\n    \"correo\": " + cadena(a.cuenta->correo) + "\n  },\n";
  } else {
    t += "  \"cuenta\": null,\n";
  }
  t += fmt::format("  \"desatendido\": {},\n", a.desatendido);
  if (a.empresa) {
    t += "  \"empresa\": {\n    \"nombre\": " + cadena(a.empresa->nombre) + ",\n    \"grupo\": " +
         (a.empresa->grupo ? cadena(*a.empresa->grupo) : std::string("null")) + "\n  }\n";
  } else {
    t += "  \"empresa\": null\n";
  }
  t += "}";
  return t;
}

std::expected<void, std::string> escribir_ajustes(const fs::path& ruta, const Ajustes& a) {
  const fs::path carpeta = ruta.parent_path();
  if (!carpeta.empty()) {
    std::error_code ec;
    fs::create_directories(carpeta, ec);
    if (ec) return std::unexpected(fmt::format("no se pudo crear {}: {}", carpeta.string(), ec.message()));
  }
  const std::string texto = texto_ajustes(a);
  std::string temporal = ruta.string() + ".nuevo-XXXXXX";
  // mkostemp creates the file with mode 0600, which the file keeps: it holds the device key.
  const int fd = ::mkostemp(temporal.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("no se pudo crear {}: {}", temporal, error_de(errno)));
  auto fallar = [&](std::string_view que) {
    const int numero = errno;
    ::close(fd);
    ::unlink(temporal.c_str());
    return std::unexpected(fmt::format("no se pudo {} {}: {}", que, temporal, error_de(numero)));
  };
  std::size_t hecho = 0;
  while (hecho < texto.size()) {
    const ssize_t n = ::write(fd, texto.data() + hecho, texto.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fallar("escribir");
    hecho += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fallar("guardar");
  if (::close(fd) != 0) {
    const int numero = errno;
    ::unlink(temporal.c_str());
    return std::unexpected(fmt::format("no se pudo cerrar {}: {}", temporal, error_de(numero)));
  }
  if (::rename(temporal.c_str(), ruta.c_str()) != 0) {
    const int numero = errno;
    ::unlink(temporal.c_str());
    return std::unexpected(fmt::format("no se pudo reemplazar {}: {}", ruta.string(), error_de(numero)));
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(carpeta.empty() ? "." : carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ---- reading

std::optional<Ajustes> interpretar_ajustes(std::string_view texto) {
  std::size_t inicio = 0;
  while (inicio < texto.size() && espacio_json(texto[inicio])) ++inicio;
  // Also keeps out a byte-order mark, which the JSON parser would skip.
  if (inicio == texto.size() || (texto[inicio] != '{' && texto[inicio] != '[')) return std::nullopt;

  const json::Leido leido = json::leer(texto);
  const Json& v = leido.valor;
  if (v.is_discarded()) return std::nullopt;

  Ajustes a;
  std::string identidad;
  if (v.is_object()) {
    bool vistos[2] = {false, false};
    for (std::size_t i = 0; i < std::size(CLAVES); ++i) {
      const std::string ruta = std::string("/") + CLAVES[i];
      if (leido.repetida(ruta)) return std::nullopt;
      auto it = v.find(CLAVES[i]);
      if (it == v.end()) continue;
      if (!poner_miembro(i, *it, ruta, leido, identidad, a)) return std::nullopt;
      if (i < 2) vistos[i] = true;
    }
    if (!vistos[0] || !vistos[1]) return std::nullopt;
  } else {
    if (v.size() < 2 || v.size() > std::size(CLAVES)) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!poner_miembro(i, v[i], "/#" + std::to_string(i), leido, identidad, a)) return std::nullopt;
    }
  }
  auto id = encuentro::leer_identidad(identidad);
  if (!id) return std::nullopt;
  a.identidad = *id;
  return a;
}

std::optional<Ajustes> leer_ajustes(const fs::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string texto;
  char bloque[8192];
  for (;;) {
    const ssize_t n = ::read(fd, bloque, sizeof bloque);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    texto.append(bloque, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return interpretar_ajustes(texto);
}

// ---- first start

encuentro::Identidad crear_identidad() {
  encuentro::Identidad i;
  i.id = encuentro::ID_MINIMO + randombytes_uniform(
                                    static_cast<std::uint32_t>(encuentro::ID_MAXIMO - encuentro::ID_MINIMO + 1));
  randombytes_buf(i.clave.data(), i.clave.size());
  return i;
}

Ajustes ajustes_nuevos() {
  Ajustes a;
  a.identidad = crear_identidad();
  a.servidor = std::string(SERVIDOR_POR_DEFECTO);
  return a;
}

namespace {

// "ajustes-ilegible-20250131-235959.json" beside the file, never over another one.
std::optional<fs::path> apartar(const fs::path& ruta) {
  const std::time_t ahora = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&ahora, &utc);
  char sello[32];
  std::strftime(sello, sizeof sello, "%Y%m%d-%H%M%S", &utc);
  const std::string base = ruta.stem().string() + "-ilegible-" + sello;
  const std::string extension = ruta.extension().string();
  for (int n = 1; n < 100; ++n) {
    const fs::path destino =
        ruta.parent_path() / (base + (n == 1 ? "" : fmt::format("-{}", n)) + extension);
    if (::renameat2(AT_FDCWD, ruta.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) == 0) {
      return destino;
    }
    if (errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: look first, then move.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(destino, ec))) continue;
      if (::rename(ruta.c_str(), destino.c_str()) == 0) return destino;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

AjustesIniciales abrir_ajustes(const fs::path& ruta) {
  if (auto a = leer_ajustes(ruta)) return {std::move(*a), false, std::nullopt};
  AjustesIniciales r{ajustes_nuevos(), true, std::nullopt};
  struct stat st{};
  // Anything but a plain "not there" counts as a file that may hold someone's identity.
  const bool existe = ::lstat(ruta.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  if (existe) {
    r.apartado = apartar(ruta);
    if (!r.apartado) {
      std::fprintf(stderr,
                   "brena-tolva: %s no se pudo leer ni apartar (%s); sigue sin escribirlo encima\n",
                   ruta.c_str(), std::strerror(errno));
      return r;
    }
    std::fprintf(stderr, "brena-tolva: %s no se pudo leer; quedó aparte como %s\n", ruta.c_str(),
                 r.apartado->c_str());
  }
  (void)escribir_ajustes(ruta, r.ajustes);
  return r;
}

}  // namespace app
