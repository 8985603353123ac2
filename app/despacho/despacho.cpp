#include "app/despacho/despacho.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/comandos.h"
#include "app/compartir.h"
#include "app/despacho/ordenes.h"
#include "app/estado.h"
#include "app/instantanea.h"
#include "app/json.h"
#include "plataforma/hilos.h"

namespace app::despacho {

using Json = nlohmann::json;

// ---------------------------------------------------------------- replies

Respuesta::Respuesta(std::string comando, Entrega entrega)
    : comando_(std::move(comando)), entrega_(std::move(entrega)) {}

Respuesta& Respuesta::operator=(Respuesta&& o) noexcept {
  if (this != &o) {
    if (entrega_) entregar(false, json_texto(fmt::format(fmt::runtime(texto::SIN_RESPUESTA), comando_)));
    comando_ = std::move(o.comando_);
    entrega_ = std::exchange(o.entrega_, nullptr);
  }
  return *this;
}

Respuesta::~Respuesta() {
  if (entrega_) entregar(false, json_texto(fmt::format(fmt::runtime(texto::SIN_RESPUESTA), comando_)));
}

void Respuesta::entregar(bool ok, std::string json) {
  if (!entrega_) {
    std::fprintf(stderr, "brena-tolva: el comando «%s» respondió dos veces\n", comando_.c_str());
    std::abort();
  }
  auto e = std::exchange(entrega_, nullptr);
  e(ok, std::move(json));
}

void Respuesta::resolver(std::string json) { entregar(true, std::move(json)); }
void Respuesta::rechazar(std::string json) { entregar(false, std::move(json)); }
void Respuesta::rechazar_texto(std::string_view t) { entregar(false, json_texto(t)); }

std::string json_texto(std::string_view t) { return json::compacto(nlohmann::ordered_json(std::string(t))); }

Rechazo rechazo(std::string_view t) { return Rechazo{json_texto(t)}; }

// ---------------------------------------------------------------- workers

Tareas::~Tareas() {
  {
    std::lock_guard l(m_);
    fin_ = true;
  }
  cv_.notify_all();
  for (auto& h : hilos_) h.join();
}

void Tareas::lanzar(std::move_only_function<void()> tarea) {
  std::lock_guard l(m_);
  cola_.push_back(std::move(tarea));
  if (libres_ < cola_.size()) {
    ++libres_;
    hilos_.push_back(plataforma::lanzar_hilo("tolva-tarea", [this] { trabajar(); }));
  }
  cv_.notify_one();
}

void Tareas::trabajar() {
  std::unique_lock l(m_);
  while (true) {
    cv_.wait(l, [&] { return fin_ || !cola_.empty(); });
    if (cola_.empty()) return;
    auto t = std::move(cola_.front());
    cola_.pop_front();
    --libres_;
    l.unlock();
    t();
    t = nullptr;
    l.lock();
    ++libres_;
  }
}

// ---------------------------------------------------------------- arguments

namespace {

using nucleo::visor::CanalPagina;

// The arguments of one invocation, read key by key; the first one that cannot be read gives
// the shell's error, which names the command and the key.
class Argumentos {
 public:
  Argumentos(const std::string& comando, const Json& a, Aplicacion& app)
      : comando_(comando), a_(a.is_object() ? a : vacio()), app_(app) {}

  template <typename T>
  using Leido = std::expected<T, Rechazo>;

  Leido<std::string> texto(const char* k) const {
    auto v = valor(k);
    if (!v) return std::unexpected(falta(k));
    if (!v->is_string()) return std::unexpected(tipo(k, "texto"));
    return v->get<std::string>();
  }
  Leido<std::optional<std::string>> texto_o_nada(const char* k) const {
    auto v = valor(k);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(tipo(k, "texto o null"));
    return std::optional<std::string>(v->get<std::string>());
  }
  Leido<bool> booleano(const char* k) const {
    auto v = valor(k);
    if (!v) return std::unexpected(falta(k));
    if (!v->is_boolean()) return std::unexpected(tipo(k, "true o false"));
    return v->get<bool>();
  }
  Leido<std::optional<bool>> booleano_o_nada(const char* k) const {
    auto v = valor(k);
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(tipo(k, "true, false o null"));
    return std::optional<bool>(v->get<bool>());
  }
  Leido<std::uint8_t> byte(const char* k) const {
    auto n = entero(k, 255, "entero de 0 a 255");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint8_t>(*n);
  }
  Leido<std::uint32_t> u32(const char* k) const {
    auto n = entero(k, std::numeric_limits<std::uint32_t>::max(), "entero de 0 a 4294967295");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
  }
  Leido<std::vector<std::string>> lista_textos(const char* k) const {
    auto v = valor(k);
    if (!v) return std::unexpected(falta(k));
    if (!v->is_array()) return std::unexpected(tipo(k, "lista de textos"));
    std::vector<std::string> r;
    for (const auto& x : *v) {
      if (!x.is_string()) return std::unexpected(tipo(k, "lista de textos"));
      r.push_back(x.get<std::string>());
    }
    return r;
  }
  Leido<Entrada> evento(const char* k) const {
    auto v = valor(k);
    if (!v) return std::unexpected(falta(k));
    auto e = leer_entrada(v->dump());
    if (!e) return std::unexpected(tipo(k, fmt::format("evento de entrada ({})", e.error())));
    return *e;
  }
  // A channel the page made: {"$canal": n}.
  Leido<std::unique_ptr<CanalPagina>> canal(const char* k) const {
    auto v = valor(k);
    if (!v) return std::unexpected(falta(k));
    std::optional<std::uint64_t> n;
    if (v->is_object() && v->size() == 1 && v->contains("$canal")) n = natural((*v)["$canal"]);
    if (!n || *n == 0) return std::unexpected(tipo(k, "canal de la página"));
    auto c = app_.canal(*n);
    if (!c) return std::unexpected(tipo(k, "canal de la página"));
    return c;
  }

 private:
  static const Json& vacio() {
    static const Json o = Json::object();
    return o;
  }
  // An integer of 0 or more, however the JSON value holds it.
  static std::optional<std::uint64_t> natural(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
  // Absent and null read the same.
  const Json* valor(const char* k) const {
    auto it = a_.find(k);
    if (it == a_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Leido<std::uint64_t> entero(const char* k, std::uint64_t maximo, const char* como) const {
    auto v = valor(k);
    if (!v) return std::unexpected(falta(k));
    auto n = natural(*v);
    if (!n || *n > maximo) return std::unexpected(tipo(k, como));
    return *n;
  }
  Rechazo falta(const char* k) const { return rechazo(fmt::format(fmt::runtime(texto::FALTA), comando_, k)); }
  Rechazo tipo(const char* k, std::string_view como) const {
    return rechazo(fmt::format(fmt::runtime(texto::TIPO), comando_, k, como));
  }

  const std::string& comando_;
  const Json& a_;
  Aplicacion& app_;
};

// An app core command's reply: its JSON text, or its Spanish text as the rejection.
Resultado del_nucleo(std::expected<std::string, std::string> r) {
  if (r) return std::move(*r);
  return std::unexpected(rechazo(r.error()));
}

Resultado estado_equipo(Contexto& c) { return escribir_estado_equipo(armar_estado_equipo(c.estado)); }

// Reads one argument into `var` or returns its rejection.
#define LEER(var, expresion)                          \
  auto var##_leido = (expresion);                     \
  if (!var##_leido) return std::unexpected(var##_leido.error()); \
  auto var = std::move(*var##_leido)

using Cuerpo = Resultado (*)(Contexto&, const Argumentos&);

struct Entrada_ {
  Comando comando;
  Cuerpo cuerpo;
};

const std::vector<Entrada_>& entradas() {
  static const std::vector<Entrada_> t = {
      {{"equipo", true}, [](Contexto& c, const Argumentos&) { return estado_equipo(c); }},
      {{"permisos", true},
       [](Contexto&, const Argumentos&) -> Resultado { return R"({"pantalla":true,"accesibilidad":true})"; }},
      {{"pedir_permiso", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(cual, a.texto("cual"));
         return pedir_permiso(c, cual);
       }},
      {{"compartir", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(activo, a.booleano("activo"));
         return del_nucleo(app::compartir(c.app, c.estado, activo));
       }},
      {{"renovar_codigo", false},
       [](Contexto& c, const Argumentos&) { return del_nucleo(app::renovar_codigo(c.estado)); }},
      {{"servicio_estado", false},
       [](Contexto& c, const Argumentos&) { return del_nucleo(app::servicio_estado(c.estado)); }},
      {{"servicio_sas", true}, [](Contexto& c, const Argumentos&) { return servicio_sas(c); }},
      {{"abrir_como_administrador", false},
       [](Contexto& c, const Argumentos&) { return abrir_como_administrador(c); }},
      {{"guardar_servidor", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(servidor, a.texto("servidor"));
         return del_nucleo(app::guardar_servidor(c.app, c.estado, servidor));
       }},
      {{"entrar", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(correo, a.texto("correo"));
         LEER(clave, a.texto("clave"));
         LEER(factor, a.texto_o_nada("factor"));
         return del_nucleo(app::entrar(c.estado, correo, clave, factor));
       }},
      {{"pedir_codigo", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(correo, a.texto("correo"));
         return del_nucleo(app::pedir_codigo(c.estado, correo));
       }},
      {{"elegir_clave", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(correo, a.texto("correo"));
         LEER(codigo, a.texto("codigo"));
         LEER(clave, a.texto("clave"));
         LEER(factor, a.texto_o_nada("factor"));
         LEER(terminos, a.booleano("terminos"));
         LEER(novedades, a.booleano("novedades"));
         return del_nucleo(app::elegir_clave(c.estado, correo, codigo, clave, factor, terminos, novedades));
       }},
      {{"salir", false}, [](Contexto& c, const Argumentos&) { return del_nucleo(app::salir(c.estado)); }},
      {{"abrir_turno", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(correo, a.texto("correo"));
         LEER(clave, a.texto("clave"));
         LEER(factor, a.texto_o_nada("factor"));
         return del_nucleo(app::abrir_turno(c.estado, correo, clave, factor));
       }},
      {{"cerrar_turno", false},
       [](Contexto& c, const Argumentos&) { return del_nucleo(app::cerrar_turno(c.estado)); }},
      {{"inscribir", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(codigo, a.texto("codigo"));
         return del_nucleo(app::inscribir(c.estado, codigo));
       }},
      {{"activar_desatendido", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(clave, a.texto("clave"));
         return del_nucleo(app::activar_desatendido(c.app, c.estado, clave));
       }},
      {{"desactivar_desatendido", false},
       [](Contexto& c, const Argumentos&) { return del_nucleo(app::desactivar_desatendido(c.app, c.estado)); }},
      {{"equipos_propios", false},
       [](Contexto& c, const Argumentos&) { return del_nucleo(app::equipos_propios(
             c.estado, [&c](std::string_view evento, std::string carga) { c.app.emitir(evento, std::move(carga)); })); }},
      {{"en_linea", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(ids, a.lista_textos("ids"));
         return app::en_linea(c.estado, ids);
       }},
      {{"renombrar_propio", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(id, a.texto("id"));
         LEER(nombre, a.texto("nombre"));
         return del_nucleo(app::renombrar_propio(c.estado, id, nombre));
       }},
      {{"conectar", false},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         nucleo::visor::PeticionConectar p;
         nucleo::visor::CanalesPagina canales;
         LEER(destino, a.texto("destino"));
         LEER(codigo, a.texto("codigo"));
         LEER(codecs, a.byte("codecs"));
         LEER(cuadros, a.canal("cuadros"));
         LEER(fin, a.canal("fin"));
         LEER(eventos, a.canal("eventos"));
         LEER(desatendido, a.booleano_o_nada("desatendido"));
         LEER(recordar, a.booleano_o_nada("recordar"));
         p.destino = std::move(destino);
         p.codigo = std::move(codigo);
         p.codecs = codecs;
         p.desatendido = desatendido.value_or(false);
         p.recordar = recordar.value_or(false);
         canales.cuadros = std::move(cuadros);
         canales.fin = std::move(fin);
         canales.eventos = std::move(eventos);
         return conectar(c, std::move(p), std::move(canales));
       }},
      {{"desconectar", true}, [](Contexto& c, const Argumentos&) { return desconectar(c); }},
      {{"entrada", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(evento, a.evento("evento"));
         return entrada(c, evento);
       }},
      {{"pedir_clave", true}, [](Contexto& c, const Argumentos&) { return pedir_clave(c); }},
      {{"ctrl_alt_supr", true}, [](Contexto& c, const Argumentos&) { return ctrl_alt_supr(c); }},
      {{"elegir_archivos", false}, [](Contexto& c, const Argumentos&) { return elegir_archivos(c); }},
      {{"mandar_soltados", false}, [](Contexto& c, const Argumentos&) { return mandar_soltados(c); }},
      {{"pedir_carpeta", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(ruta, a.texto("ruta"));
         return pedir_carpeta(c, ruta);
       }},
      {{"traer_archivo", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(ruta, a.texto("ruta"));
         return traer_archivo(c, ruta);
       }},
      {{"cancelar_archivo", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(id, a.u32("id"));
         return cancelar_archivo(c, id);
       }},
      {{"mostrar_archivo", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(ruta, a.texto_o_nada("ruta"));
         return mostrar_archivo(c, ruta);
       }},
      {{"abrir_pagina", true},
       [](Contexto& c, const Argumentos& a) -> Resultado {
         LEER(pagina, a.texto("pagina"));
         return abrir_pagina(c, pagina);
       }},
  };
  return t;
}

#undef LEER

void correr(Contexto& c, const Entrada_& e, Invocacion& inv) {
  const Argumentos a(inv.comando, inv.argumentos, c.app);
  auto r = e.cuerpo(c, a);
  if (r) {
    inv.respuesta.resolver(std::move(*r));
  } else {
    inv.respuesta.rechazar(std::move(r.error().json));
  }
}

}  // namespace

const std::vector<Comando>& tabla_de_comandos() {
  static const std::vector<Comando> t = [] {
    std::vector<Comando> r;
    for (const auto& e : entradas()) r.push_back(e.comando);
    return r;
  }();
  return t;
}

bool despachar_comando(Contexto& c, Invocacion& inv) {
  const Entrada_* e = nullptr;
  for (const auto& x : entradas()) {
    if (x.comando.nombre == inv.comando) {
      e = &x;
      break;
    }
  }
  if (!e) return false;
  if (e->comando.principal) {
    correr(c, *e, inv);
  } else {
    c.tareas.lanzar([&c, e, inv = std::move(inv)]() mutable { correr(c, *e, inv); });
  }
  return true;
}

void invocar(Contexto& c, Invocacion inv) {
  if (!despachar_comando(c, inv)) {
    inv.respuesta.rechazar_texto(fmt::format(fmt::runtime(texto::DESCONOCIDO), inv.comando));
  }
}

}  // namespace app::despacho
