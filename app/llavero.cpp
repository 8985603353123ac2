#include "app/llavero.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "app/candados.h"
#include "nucleo/visor.h"

namespace app {

namespace {

// One mapping for every entry: the service name and the entry name as the attributes
// "service" and "username" of our own schema.
const SecretSchema* esquema() {
  static const SecretSchema s = [] {
    SecretSchema e{};
    e.name = "com.tesvar.tolva.Credencial";
    e.flags = SECRET_SCHEMA_NONE;
    e.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    e.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return e;
  }();
  return &s;
}

// The entry handle: the attributes that name one entry.
class Entrada {
 public:
  explicit Entrada(const std::string& nombre)
      : nombre_(nombre), atributos_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(atributos_, const_cast<char*>("service"),
                        const_cast<char*>(SERVICIO_LLAVERO.data()));
    g_hash_table_insert(atributos_, const_cast<char*>("username"), const_cast<char*>(nombre_.c_str()));
  }
  ~Entrada() { g_hash_table_unref(atributos_); }
  Entrada(const Entrada&) = delete;
  Entrada& operator=(const Entrada&) = delete;
  GHashTable* atributos() const { return atributos_; }
  const std::string& nombre() const { return nombre_; }

 private:
  std::string nombre_;
  GHashTable* atributos_;
};

struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
  std::string texto() const { return e && e->message ? e->message : "error desconocido"; }
};

}  // namespace

struct Llavero::Servicio {
  SecretService* s = nullptr;
  ~Servicio() {
    if (s) g_object_unref(s);
  }
};

Llavero::Llavero() = default;
Llavero::~Llavero() = default;

Llavero& Llavero::del_proceso() {
  static Llavero l;
  return l;
}

std::shared_ptr<Llavero::Servicio> Llavero::servicio() {
  std::lock_guard b(m_);
  if (servicio_) return servicio_;
  Error error;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error.e);
  if (!s) return nullptr;
  servicio_ = std::make_shared<Servicio>();
  servicio_->s = s;
  return servicio_;
}

std::optional<std::string> Llavero::leer(const std::string& nombre) {
  candados::exigir_libre("una lectura del llavero");
  auto s = servicio();
  if (!s) return std::nullopt;
  Entrada entrada(nombre);
  Error error;
  SecretValue* v = secret_service_lookup_sync(s->s, esquema(), entrada.atributos(), nullptr, &error.e);
  if (!v) return std::nullopt;
  gsize largo = 0;
  const gchar* datos = secret_value_get(v, &largo);
  std::string valor(datos, largo);
  secret_value_unref(v);
  return valor;
}

std::expected<void, std::string> Llavero::guardar(const std::string& nombre, const std::string& valor) {
  candados::exigir_libre("una escritura en el llavero");
  auto s = servicio();
  if (!s) return std::unexpected(std::string(texto::LLAVERO_CERRADO));
  Entrada entrada(nombre);
  SecretValue* v = secret_value_new(valor.data(), static_cast<gssize>(valor.size()), "text/plain");
  const std::string etiqueta = fmt::format("Brena Tolva: {}", nombre);
  Error error;
  const gboolean ok = secret_service_store_sync(s->s, esquema(), entrada.atributos(),
                                                SECRET_COLLECTION_DEFAULT, etiqueta.c_str(), v,
                                                nullptr, &error.e);
  secret_value_unref(v);
  if (!ok) return std::unexpected(fmt::format(fmt::runtime(texto::LLAVERO_NO_GUARDO), error.texto()));
  return {};
}

void Llavero::borrar(const std::string& nombre) {
  candados::exigir_libre("un borrado del llavero");
  auto s = servicio();
  if (!s) return;
  Entrada entrada(nombre);
  Error error;
  (void)secret_service_clear_sync(s->s, esquema(), entrada.atributos(), nullptr, &error.e);
}

std::string entrada_secreto(std::string_view base) { return fmt::format("secreto:{}", base); }
std::string entrada_equipo(std::string_view base) { return fmt::format("equipo:{}", base); }

std::optional<std::string> leer_secreto(Llavero& l, std::string_view base) {
  return l.leer(entrada_secreto(base));
}
std::expected<void, std::string> guardar_secreto(Llavero& l, std::string_view base,
                                                 const std::string& valor) {
  return l.guardar(entrada_secreto(base), valor);
}
void borrar_secreto(Llavero& l, std::string_view base) { l.borrar(entrada_secreto(base)); }
std::optional<std::string> leer_credencial_equipo(Llavero& l, std::string_view base) {
  return l.leer(entrada_equipo(base));
}
void borrar_credencial_equipo(Llavero& l, std::string_view base) { l.borrar(entrada_equipo(base)); }
std::optional<std::string> clave_recordada(Llavero& l, encuentro::IdEquipo id) {
  return l.leer(nucleo::visor::entrada_clave(id));
}

}  // namespace app
