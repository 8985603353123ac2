#include "app/cuenta.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/candados.h"
#include "encuentro/cliente/peticiones.h"

namespace app {

namespace {

using Reloj = std::chrono::steady_clock;

std::string minusculas(std::string_view t) {
  std::string r(t);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A header value that could end the line early never goes out.
bool valor_de_cabecera(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* cabeceras = nullptr;
  ~Curl() {
    curl_slist_free_all(cabeceras);
    if (h) curl_easy_cleanup(h);
  }
  void cabecera(const std::string& linea) { cabeceras = curl_slist_append(cabeceras, linea.c_str()); }
};

// Scheme, host and port of an absolute URL; none when curl cannot read it.
struct Origen {
  std::string esquema;
  std::string host;
  std::string puerto;
  bool operator==(const Origen&) const = default;
};
std::optional<Origen> origen_de(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto parte = [&](CURLUPart p, unsigned banderas) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, banderas) != CURLUE_OK || !v) return std::nullopt;
    std::string r = v;
    curl_free(v);
    return r;
  };
  auto esquema = parte(CURLUPART_SCHEME, 0);
  auto host = parte(CURLUPART_HOST, 0);
  auto puerto = parte(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!esquema || !host || !puerto) return std::nullopt;
  return Origen{minusculas(*esquema), minusculas(*host), *puerto};
}

// One hop of a request: what is sent, and what may change after a redirect.
struct Salto {
  Metodo metodo;
  std::string url;
  std::optional<std::string> credencial;
  std::optional<std::string> turno;
  std::optional<std::string> cuerpo;
  bool aceptar;
};

struct Recibido {
  RespuestaHttp respuesta;
  std::optional<std::string> destino;  // where a redirect points
};

std::size_t guardar_cuerpo(char* datos, std::size_t, std::size_t n, void* usuario) {
  auto* r = static_cast<RespuestaHttp*>(usuario);
  // Past the cap the body is still read to its end, so the status is not lost.
  if (!r->excedido) {
    if (r->cuerpo.size() + n > CUERPO_MAXIMO) {
      r->excedido = true;
      std::string().swap(r->cuerpo);
    } else {
      r->cuerpo.append(datos, n);
    }
  }
  return n;
}

std::expected<Recibido, std::string> un_salto(const Salto& s, std::chrono::milliseconds resta,
                                              const Proxy& proxy, const std::string& ca) {
  Curl c;
  if (!c.h) return std::unexpected("curl_easy_init falló");
  char error[CURL_ERROR_SIZE] = {};
  Recibido r;
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c.h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, resta.count())));
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca.c_str());
  // Always set, so libcurl never picks a proxy from the environment by its own rules.
  curl_easy_setopt(c.h, CURLOPT_PROXY, proxy.direccion.c_str());
  curl_easy_setopt(c.h, CURLOPT_NOPROXY, proxy.excepciones.c_str());
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, guardar_cuerpo);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &r.respuesta);

  // An empty "Name:" line keeps libcurl's own header of that name out.
  c.cabecera(s.aceptar ? "Accept: application/json" : "Accept:");
  if (s.credencial) c.cabecera("Authorization: Bearer " + *s.credencial);
  if (s.turno) c.cabecera("X-Turno: " + *s.turno);
  if (s.cuerpo) c.cabecera("Content-Type: application/json; charset=utf-8");
  c.cabecera("Expect:");
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.cabeceras);

  switch (s.metodo) {
    case Metodo::Get: curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L); break;
    case Metodo::Post: curl_easy_setopt(c.h, CURLOPT_POST, 1L); break;
    case Metodo::Patch: curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    case Metodo::Delete: curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (s.cuerpo) {
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, s.cuerpo->data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.cuerpo->size()));
  }

  const CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    return std::unexpected(fmt::format("{}{}{}", curl_easy_strerror(rc), *error ? ": " : "", error));
  }
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &r.respuesta.estado);
  char* destino = nullptr;
  if (curl_easy_getinfo(c.h, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK && destino) r.destino = destino;
  return r;
}

bool es_redireccion(long estado) {
  return estado == 301 || estado == 302 || estado == 303 || estado == 307 || estado == 308;
}

void iniciar_curl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool es_falso(const Json& v, const char* clave) {
  auto it = v.find(clave);
  return it != v.end() && it->is_boolean() && !it->get<bool>();
}
bool es_verdadero(const Json& v, const char* clave) {
  auto it = v.find(clave);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
std::optional<std::string> mensaje(const Json& v) {
  auto it = v.find("message");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool digitos(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool puerto_valido(std::string_view t) {
  return digitos(t) && t.size() <= 5 && std::stoul(std::string(t)) <= 65535;
}

bool caracter_de_nombre(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

// ---- base

std::optional<std::string> base_api(std::string_view servidor) {
  const std::string url = encuentro::cliente::url_de_servidor(servidor);
  constexpr std::string_view WSS = "wss://";
  if (!url.starts_with(WSS)) return std::nullopt;
  std::string_view resto = std::string_view(url).substr(WSS.size());
  while (resto.ends_with('/')) resto.remove_suffix(1);
  if (resto.empty()) return std::nullopt;
  return fmt::format("https://{}/api", resto);
}

// ---- requests

std::string escribir_cuerpo(const Json& cuerpo) {
  // nlohmann's object keeps its keys in byte order.
  return cuerpo.dump(2, ' ', false, Json::error_handler_t::replace);
}

ResultadoHttp ClienteCuenta::pedir(const PeticionCuenta& p) const {
  candados::exigir_libre("una petición al servidor de cuentas");
  iniciar_curl();
  const auto fin = Reloj::now() + limite;
  if ((p.credencial && !valor_de_cabecera(*p.credencial)) || (p.turno && !valor_de_cabecera(*p.turno))) {
    return std::unexpected("una cabecera con caracteres de control");
  }
  const bool con_cuerpo = p.metodo == Metodo::Post || p.metodo == Metodo::Patch;
  Salto s{p.metodo,
          p.url,
          p.credencial,
          p.turno,
          con_cuerpo ? std::optional(escribir_cuerpo(p.cuerpo.value_or(Json::object()))) : std::nullopt,
          p.aceptar};
  const auto primero = origen_de(p.url);
  if (!primero || primero->esquema != "https") return std::unexpected("la dirección no es https");
  const Proxy proxy = proxy_del_entorno([](const char* n) { return std::getenv(n); });

  for (int saltos = 0;; ++saltos) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now());
    if (resta.count() <= 0) return std::unexpected("se acabó el tiempo");
    auto r = un_salto(s, resta, proxy, ca_de_pruebas);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!es_redireccion(r->respuesta.estado) || !r->destino) return std::move(r->respuesta);
    if (saltos == REDIRECCIONES_MAXIMAS) return std::unexpected("demasiadas redirecciones");
    const auto siguiente = origen_de(*r->destino);
    if (!siguiente || siguiente->esquema != "https") {
      return std::unexpected(fmt::format("redirección fuera de https: {}", *r->destino));
    }
    // Credentials are for the server they were issued by; once dropped they stay dropped.
    if (*siguiente != *primero) {
      s.credencial.reset();
      s.turno.reset();
    }
    const long e = r->respuesta.estado;
    if ((e == 303 && s.metodo != Metodo::Get) || ((e == 301 || e == 302) && s.metodo == Metodo::Post)) {
      s.metodo = Metodo::Get;
      s.cuerpo.reset();
    }
    s.url = std::move(*r->destino);
  }
}

std::expected<Json, ErrorCuenta> ClienteCuenta::enviar_json(const std::string& url,
                                                            const std::optional<std::string>& credencial,
                                                            const Json& cuerpo) const {
  return leer_respuesta(pedir({Metodo::Post, url, credencial, std::nullopt, cuerpo, true}));
}

std::expected<Json, ErrorCuenta> ClienteCuenta::enviar_json_turno(const std::string& url,
                                                                  const std::string& credencial,
                                                                  const std::string& turno,
                                                                  const Json& cuerpo) const {
  return leer_respuesta(pedir({Metodo::Post, url, credencial, turno, cuerpo, true}));
}

// ---- replies

std::expected<Json, ErrorCuenta> leer_respuesta(const ResultadoHttp& r) {
  using E = ErrorCuenta;
  if (!r) return std::unexpected(E{E::SinRespuesta, {}});
  Json v = r->excedido ? Json() : Json::parse(r->cuerpo, nullptr, false);
  if (v.is_discarded()) v = nullptr;
  const long estado = r->estado;
  if (estado >= 200 && estado <= 299) return v;
  if (estado == 401) return std::unexpected(E{E::NoAutorizado, {}});
  if (!v.is_object()) v = Json::object();  // no key of a non-object matches
  if (estado == 403) {
    if (es_falso(v, "turno")) {
      return std::unexpected(E{E::TurnoCerrado, mensaje(v).value_or(std::string(texto::TURNO_CERRADO))});
    }
    if (es_verdadero(v, "activar_factor")) {
      return std::unexpected(E{E::ActivarFactor, mensaje(v).value_or(std::string(texto::ACTIVAR_FACTOR))});
    }
  } else if (estado == 409) {
    if (es_falso(v, "terminos")) return std::unexpected(E{E::Terminos, {}});
    if (es_verdadero(v, "factor")) {
      return std::unexpected(E{E::Factor, mensaje(v).value_or(std::string(texto::FACTOR))});
    }
  }
  if (auto m = mensaje(v)) return std::unexpected(E{E::Otro, std::move(*m)});
  return std::unexpected(E{E::SinRespuesta, {}});
}

std::optional<std::uint64_t> entero_sin_signo(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::string> campo_texto(const Json& v, const char* clave) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(clave);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool es_ficha(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

bool es_secreto(std::string_view t) {
  return t.size() >= 32 && t.size() % 2 == 0 &&
         std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// ---- proxy

bool es_direccion_proxy(std::string_view t) {
  if (t.empty()) return false;
  if (auto i = t.find("://"); i != std::string_view::npos) {
    constexpr std::array<std::string_view, 6> esquemas = {"http", "https", "socks4", "socks4a",
                                                         "socks5", "socks5h"};
    const std::string esquema = minusculas(t.substr(0, i));
    if (std::find(esquemas.begin(), esquemas.end(), esquema) == esquemas.end()) return false;
    t.remove_prefix(i + 3);
  }
  if (t.ends_with('/')) t.remove_suffix(1);
  if (auto arroba = t.rfind('@'); arroba != std::string_view::npos) {
    const auto usuario = t.substr(0, arroba);
    if (usuario.empty() || usuario.starts_with(':')) return false;
    if (std::any_of(usuario.begin(), usuario.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '/'; })) {
      return false;
    }
    t.remove_prefix(arroba + 1);
  }
  std::string_view host = t;
  std::string_view puerto;
  if (t.starts_with('[')) {
    const auto cierre = t.find(']');
    if (cierre == std::string_view::npos || cierre == 1) return false;
    host = t.substr(1, cierre - 1);
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return false;
    }
    const auto resto = t.substr(cierre + 1);
    if (!resto.empty()) {
      if (!resto.starts_with(':')) return false;
      puerto = resto.substr(1);
      if (!puerto_valido(puerto)) return false;
    }
    return true;
  }
  if (auto dos = t.rfind(':'); dos != std::string_view::npos) {
    host = t.substr(0, dos);
    puerto = t.substr(dos + 1);
    if (!puerto_valido(puerto)) return false;
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), caracter_de_nombre);
}

Proxy proxy_del_entorno(const LeerEntorno& entorno) {
  Proxy p;
  for (const char* nombre : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = entorno(nombre);
    if (v && es_direccion_proxy(v)) {
      p.direccion = v;
      break;
    }
  }
  if (const char* n = entorno("NO_PROXY")) p.excepciones = n;
  else if (const char* m = entorno("no_proxy")) p.excepciones = m;
  return p;
}

}  // namespace app
