#include "app/ventana/app.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "app/ajustes.h"
#include "app/estado.h"
#include "app/servicios_visor.h"
#include "app/sincronia.h"
#include "app/json.h"
#include "app/ventana/pagina.h"
#include "nucleo/anfitrion.h"
#include "nucleo/portapapeles.h"
#include "plataforma/carpetas.h"

namespace app::ventana {

namespace fs = std::filesystem;
namespace co = app::despacho;
using Json = nlohmann::json;

bool es_propia(std::string_view uri) { return uri.starts_with("tolva://app/"); }

namespace {

// Runs `f` on the main thread (the default main context); callable from any thread.
void a_principal(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool en_hilo_principal() { return g_main_context_is_owner(g_main_context_default()); }

std::string json_de(const nlohmann::ordered_json& v) { return app::json::compacto(v); }

}  // namespace

// ---------------------------------------------------------------- delivery to the page

// Everything the app sends the page (events, channel messages, drag notices) goes through
// one queue, so the page gets it in the order sent; the main thread hands what has piled up
// to the page in one call. A channel's messages carry the page load they were made for: a
// page loaded again has channels of its own, and older messages are dropped.
class Entregas : public std::enable_shared_from_this<Entregas> {
 public:
  void poner(std::uint64_t generacion, std::string elemento) {
    std::lock_guard l(m_);
    if (cerrado_) return;
    cola_.push_back({generacion, std::move(elemento)});
    if (programado_) return;
    programado_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Entregas::drenar, new std::shared_ptr<Entregas>(shared_from_this()),
                    [](gpointer d) { delete static_cast<std::shared_ptr<Entregas>*>(d); });
  }
  // Whether messages of that page load still reach it.
  bool abierta(std::uint64_t generacion) const {
    std::lock_guard l(m_);
    return !cerrado_ && generacion == generacion_;
  }
  std::uint64_t generacion() const {
    std::lock_guard l(m_);
    return generacion_;
  }
  void nueva_generacion() {
    std::lock_guard l(m_);
    ++generacion_;
  }
  // Main thread only.
  void usar_vista(WebKitWebView* v) { vista_ = v; }
  void cerrar() {
    std::lock_guard l(m_);
    cerrado_ = true;
    cola_.clear();
    vista_ = nullptr;
  }

 private:
  struct Elemento {
    std::uint64_t generacion;  // 0: not a channel's
    std::string texto;
  };

  static gboolean drenar(gpointer d) {
    auto& self = **static_cast<std::shared_ptr<Entregas>*>(d);
    std::vector<Elemento> cola;
    std::uint64_t generacion;
    {
      std::lock_guard l(self.m_);
      cola.swap(self.cola_);
      self.programado_ = false;
      generacion = self.generacion_;
    }
    if (!self.vista_ || cola.empty()) return G_SOURCE_REMOVE;
    std::string lote = "[";
    for (const auto& e : cola) {
      if (e.generacion != 0 && e.generacion != generacion) continue;
      if (lote.size() > 1) lote += ',';
      lote += e.texto;
    }
    lote += ']';
    if (lote.size() == 2 || !g_utf8_validate(lote.data(), static_cast<gssize>(lote.size()), nullptr)) {
      return G_SOURCE_REMOVE;
    }
    static constexpr const char* cuerpo =
        "const t = window.__tolva;\n"
        "if (!t) return;\n"
        "for (const [c, a, b] of JSON.parse(lote)) {\n"
        "  try {\n"
        "    if (c === 0) t.evento(a, b);\n"
        "    else if (c === 1) t.canal(a, b);\n"
        "    else if (c === 2) t.bytes(a, b);\n"
        "    else t.soltar(a, b);\n"
        "  } catch (e) {\n"
        "    console.error(e);\n"
        "  }\n"
        "}\n";
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "lote", g_variant_new_string(lote.c_str()));
    webkit_web_view_call_async_javascript_function(
        self.vista_, cuerpo, -1, g_variant_builder_end(&b), nullptr, "tolva://app/puente", nullptr,
        [](GObject* o, GAsyncResult* r, gpointer) {
          GError* e = nullptr;
          if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &e)) {
            g_object_unref(v);
          }
          g_clear_error(&e);
        },
        nullptr);
    return G_SOURCE_REMOVE;
  }

  mutable std::mutex m_;
  std::vector<Elemento> cola_;
  bool programado_ = false;
  bool cerrado_ = false;
  std::uint64_t generacion_ = 1;
  WebKitWebView* vista_ = nullptr;
};

namespace {

// One of the page's channels.
class CanalWebKit : public nucleo::visor::CanalPagina {
 public:
  CanalWebKit(std::shared_ptr<Entregas> e, std::uint64_t n) : e_(std::move(e)), n_(n), generacion_(e_->generacion()) {}
  bool enviar_bytes(nucleo::visor::Bytes datos) override {
    // Script calls carry only numbers, texts and dictionaries: bytes travel as base64.
    gchar* b = g_base64_encode(datos.data(), datos.size());
    e_->poner(generacion_, fmt::format("[2,{},\"{}\"]", n_, b));
    g_free(b);
    return e_->abierta(generacion_);
  }
  bool enviar_json(std::string json) override {
    if (!Json::accept(json)) return false;
    e_->poner(generacion_, fmt::format("[1,{},{}]", n_, json));
    return e_->abierta(generacion_);
  }

 private:
  std::shared_ptr<Entregas> e_;
  std::uint64_t n_;
  std::uint64_t generacion_;
};

// A script message's reply: kept until the answer comes, from whatever thread.
struct RespuestaWebKit {
  WebKitScriptMessageReply* reply;
  JSCContext* contexto;
  RespuestaWebKit(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), contexto(JSC_CONTEXT(g_object_ref(c))) {}
  ~RespuestaWebKit() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(contexto);
  }
  // {"ok": value} or {"error": value}; on the main thread.
  void dar(bool ok, const std::string& json) {
    const std::string sobre = fmt::format("{{\"{}\":{}}}", ok ? "ok" : "error", json);
    JSCValue* v = jsc_value_new_from_json(contexto, sobre.c_str());
    if (v) {
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, "respuesta ilegible del programa");
    }
  }
};

co::Respuesta::Entrega entrega_webkit(WebKitScriptMessageReply* reply, JSCContext* contexto) {
  auto r = std::make_shared<RespuestaWebKit>(reply, contexto);
  return [r](bool ok, std::string json) {
    if (en_hilo_principal()) {
      r->dar(ok, json);
    } else {
      a_principal([r, ok, json = std::move(json)] { r->dar(ok, json); });
    }
  };
}

}  // namespace

// ---------------------------------------------------------------- the shell's signals

struct App::Dialogo {
  std::mutex m;
  std::promise<std::optional<std::vector<fs::path>>> promesa;
  bool resuelto = false;
  GtkFileChooserNative* nativo = nullptr;  // main thread
  void resolver(std::optional<std::vector<fs::path>> r) {
    std::lock_guard l(m);
    if (resuelto) return;
    resuelto = true;
    promesa.set_value(std::move(r));
  }
};

struct Senales {
  static App* de(gpointer d) { return static_cast<App*>(d); }

  static gboolean mensaje(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* reply, gpointer d) {
    App& a = *de(d);
    // Commands come only from the app's own page.
    const char* uri = a.vista_ ? webkit_web_view_get_uri(a.vista_) : nullptr;
    if (!uri || !es_propia(uri)) {
      webkit_script_message_reply_return_error_message(reply, "mensaje de una página ajena");
      return TRUE;
    }
    char* texto = jsc_value_to_json(valor, 0);
    Json m = texto ? Json::parse(texto, nullptr, false) : Json();
    g_free(texto);
    if (!m.is_object() || !m.contains("orden") || !m["orden"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "mensaje ilegible");
      return TRUE;
    }
    const std::string orden = m["orden"].get<std::string>();
    co::Respuesta::Entrega entrega = entrega_webkit(reply, jsc_value_get_context(valor));
    auto responder = [&](const std::string& json) { entrega(true, json); };
    if (orden == "invocar") {
      const Json* comando = m.contains("comando") ? &m["comando"] : nullptr;
      if (!comando || !comando->is_string() || !a.contexto_) {
        entrega(false, co::json_texto("mensaje ilegible"));
        return TRUE;
      }
      co::Invocacion inv;
      inv.comando = comando->get<std::string>();
      inv.argumentos = m.contains("argumentos") ? std::move(m["argumentos"]) : Json::object();
      inv.respuesta = co::Respuesta(inv.comando, std::move(entrega));
      co::invocar(*a.contexto_, std::move(inv));
    } else if (orden == "version") {
      responder(co::json_texto(VERSION));
    } else if (orden == "minimizar") {
      if (a.ventana_) gtk_window_iconify(GTK_WINDOW(a.ventana_));
      responder("null");
    } else if (orden == "pantallaCompleta") {
      responder(a.pantalla_completa_ ? "true" : "false");
    } else if (orden == "ponerPantallaCompleta") {
      if (!m.contains("activa") || !m["activa"].is_boolean()) {
        entrega(false, co::json_texto("«activa» tiene que ser true o false"));
        return TRUE;
      }
      if (a.ventana_) {
        if (m["activa"].get<bool>()) gtk_window_fullscreen(GTK_WINDOW(a.ventana_));
        else gtk_window_unfullscreen(GTK_WINDOW(a.ventana_));
      }
      responder("null");
    } else if (orden == "arrastrar") {
      if (a.ventana_ && a.boton_ == 1) {
        gtk_window_begin_move_drag(GTK_WINDOW(a.ventana_), 1, static_cast<gint>(a.x_raiz_),
                                   static_cast<gint>(a.y_raiz_), a.instante_);
      }
      responder("null");
    } else {
      entrega(false, co::json_texto(fmt::format("orden desconocida: {}", orden)));
    }
    return TRUE;
  }

  static void archivo(WebKitURISchemeRequest* pedido, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(pedido);
    const char* ruta = webkit_uri_scheme_request_get_path(pedido);
    std::optional<std::string> datos;
    if (uri && ruta && es_propia(uri)) datos = buscar_archivo(ruta);
    const bool hallado = datos.has_value();
    GBytes* bytes = hallado ? g_bytes_new_take(g_memdup2(datos->data(), datos->size()), datos->size())
                            : g_bytes_new_static("", 0);
    GInputStream* flujo = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r =
        webkit_uri_scheme_response_new(flujo, hallado ? static_cast<gint64>(datos->size()) : 0);
    webkit_uri_scheme_response_set_status(r, hallado ? 200 : 404, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (hallado) {
      webkit_uri_scheme_response_set_content_type(r, std::string(tipo_de_contenido(ruta)).c_str());
      if (std::string_view(ruta).ends_with(".html")) {
        soup_message_headers_append(h, "Content-Security-Policy", std::string(POLITICA).c_str());
      }
    }
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(r, h);
    webkit_uri_scheme_request_finish_with_response(pedido, r);
    g_object_unref(r);
    g_object_unref(flujo);
    g_bytes_unref(bytes);
  }

  // The webview goes only to the app's own pages and opens no other window.
  static gboolean decidir(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType tipo, gpointer d) {
    App& a = *de(d);
    if (tipo == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      ++a.rechazadas_;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* accion =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(accion));
      if (uri && es_propia(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        ++a.rechazadas_;
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* crear(WebKitWebView*, WebKitNavigationAction*, gpointer d) {
    ++de(d)->rechazadas_;
    return nullptr;
  }

  static void carga(WebKitWebView*, WebKitLoadEvent e, gpointer d) {
    if (e == WEBKIT_LOAD_COMMITTED) de(d)->entregas_->nueva_generacion();
  }

  static void destruida(GtkWidget*, gpointer d) { de(d)->al_destruir(); }

  static gboolean cerrar(GtkWidget*, GdkEvent*, gpointer d) {
    App& a = *de(d);
    if (a.estado_) a.salida_(EventoCiclo::PedidoDeSalida, *a.estado_);
    return FALSE;
  }

  static gboolean estado_ventana(GtkWidget*, GdkEventWindowState* e, gpointer d) {
    de(d)->pantalla_completa_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static gboolean boton(GtkWidget*, GdkEventButton* e, gpointer d) {
    App& a = *de(d);
    a.boton_ = e->button;
    a.x_raiz_ = e->x_root;
    a.y_raiz_ = e->y_root;
    a.instante_ = e->time;
    return FALSE;
  }

  static gboolean boton_suelto(GtkWidget*, GdkEventButton*, gpointer d) {
    de(d)->boton_ = 0;
    return FALSE;
  }

  // ---- files dragged from outside: the shell takes them, the page only hears of them

  static bool de_archivos(GtkWidget* w, GdkDragContext* c) {
    if (gtk_drag_get_source_widget(c)) return false;  // a drag inside the page stays the page's
    GtkTargetList* uris = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(uris, 0);
    const bool si = gtk_drag_dest_find_target(w, c, uris) != GDK_NONE;
    gtk_target_list_unref(uris);
    return si;
  }

  static gboolean encima(GtkWidget* w, GdkDragContext* c, gint, gint, guint t, gpointer d) {
    App& a = *de(d);
    if (!de_archivos(w, c)) return FALSE;
    if (!a.arrastre_dentro_) {
      a.arrastre_dentro_ = true;
      a.notificar_arrastre("entrar", {});
    }
    a.notificar_arrastre("sobre", {});
    gdk_drag_status(c, GDK_ACTION_COPY, t);
    return TRUE;
  }

  static void fuera(GtkWidget* w, GdkDragContext* c, guint, gpointer d) {
    App& a = *de(d);
    if (!a.arrastre_dentro_ || !de_archivos(w, c)) return;
    g_signal_stop_emission_by_name(w, "drag-leave");
    a.arrastre_dentro_ = false;
    // GTK leaves the widget just before a drop, too: "salir" waits to see whether one comes.
    a.en_principal([&a] {
      if (!a.soltando_) a.notificar_arrastre("salir", {});
    });
  }

  static gboolean soltar(GtkWidget* w, GdkDragContext* c, gint, gint, guint t, gpointer d) {
    App& a = *de(d);
    if (!de_archivos(w, c)) return FALSE;
    GtkTargetList* uris = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(uris, 0);
    const GdkAtom destino = gtk_drag_dest_find_target(w, c, uris);
    gtk_target_list_unref(uris);
    a.soltando_ = true;
    gtk_drag_get_data(w, c, destino, t);
    return TRUE;
  }

  static void datos(GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* s, guint, guint t, gpointer d) {
    App& a = *de(d);
    if (!a.soltando_) return;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    a.soltando_ = false;
    std::vector<fs::path> rutas;
    if (gchar** uris = gtk_selection_data_get_uris(s)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* r = g_filename_from_uri(*u, nullptr, nullptr)) {
          rutas.emplace_back(r);
          g_free(r);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(c, TRUE, FALSE, t);
    // The dropped paths wait in Estado for the page's mandar_soltados.
    a.estado().encolar_soltado(rutas);
    a.notificar_arrastre("soltar", rutas);
  }

  static void respuesta_dialogo(GtkNativeDialog* n, gint respuesta, gpointer d) {
    auto* dialogo = static_cast<App::Dialogo*>(d);
    std::optional<std::vector<fs::path>> elegidos;
    if (respuesta == GTK_RESPONSE_ACCEPT) {
      elegidos.emplace();
      GSList* archivos = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(n));
      for (GSList* i = archivos; i; i = i->next) {
        // Only local files can be sent.
        if (char* r = g_file_get_path(G_FILE(i->data))) {
          elegidos->emplace_back(r);
          g_free(r);
        }
      }
      g_slist_free_full(archivos, g_object_unref);
    }
    dialogo->resolver(std::move(elegidos));
  }
};

// ---------------------------------------------------------------- App

App::App(OpcionesApp o)
    : o_(std::move(o)),
      sistema_(o_.sistema),
      tareas_(std::make_unique<co::Tareas>()),
      entregas_(std::make_shared<Entregas>()),
      yo_(std::make_shared<std::atomic<App*>>(this)),
      principal_(std::this_thread::get_id()) {}

std::expected<std::unique_ptr<App>, std::string> App::construir(OpcionesApp o) {
  std::unique_ptr<App> a(new App(std::move(o)));
  auto programa = a->sistema_.programa_propio();
  if (!programa) return std::unexpected(fmt::format("no se encuentra el programa ({})", programa.error()));
  auto entrada = a->o_.inicio_sesion ? a->o_.inicio_sesion : co::ruta_inicio_sesion();
  if (!entrada) return std::unexpected("no se encuentra la carpeta de configuración");
  a->inicio_ = std::make_unique<co::InicioSesion>(*entrada, *programa);
  return a;
}

App::~App() {
  yo_->store(nullptr);
  cancelar_dialogos();
  entregas_->cerrar();
  if (ventana_) gtk_widget_destroy(ventana_);
  escuchar_.request_stop();
  if (escuchar_.joinable()) escuchar_.join();
  if (sincronizar_.joinable()) sincronizar_.join();
  tareas_.reset();
  contexto_.reset();
  visor_.reset();
  estado_.reset();
  if (contexto_web_) g_object_unref(contexto_web_);
}

Estado& App::estado() {
  if (!estado_) {
    std::fprintf(stderr, "brena-tolva: se pidió el estado de la app antes de registrarlo\n");
    std::abort();
  }
  return *estado_;
}

co::Contexto& App::contexto() {
  if (!contexto_) {
    std::fprintf(stderr, "brena-tolva: se pidió el contexto de los comandos antes de registrarlo\n");
    std::abort();
  }
  return *contexto_;
}

void App::en_principal(std::function<void()> f) {
  a_principal([yo = yo_, f = std::move(f)] {
    if (yo->load()) f();
  });
}

std::expected<void, std::string> App::preparar_inicio() {
  // 1. The settings file's place.
  auto ruta = o_.ruta_ajustes ? o_.ruta_ajustes : app::ruta_ajustes();
  if (!ruta) return std::unexpected("no se encuentra la carpeta de configuración");
  // 2, 3. The settings, made and written at once on a first start.
  AjustesIniciales iniciales = abrir_ajustes(*ruta);
  // 4. The first access code.
  std::string codigo = nucleo::anfitrion::sortear_codigo();
  // 5. The start flags, anywhere on the command line.
  const bool al_iniciar = tiene_bandera(o_.argumentos, co::ARGUMENTO_AL_INICIAR);
  const bool compartir = tiene_bandera(o_.argumentos, "--compartir");
  // 6. The state, registered.
  OpcionesEstado opciones;
  opciones.servicio = o_.servicio;
  opciones.hospedaje = &hospedaje_;
  estado_ = std::make_unique<Estado>(*ruta, iniciales.ajustes, std::move(codigo), al_iniciar, compartir,
                                     std::move(opciones));
  visor_ = std::make_unique<ServiciosVisor>(*estado_);
  contexto_.reset(new co::Contexto{*this, *estado_, sistema_, *visor_, *tareas_, {}, o_.tiempos});
  contexto_->opciones_visor.portapapeles = nucleo::portapapeles::proveedor_x11();
  // 7. The two start-up threads; a thread that cannot start ends the process.
  sincronizar_ = std::thread([this] { sincronizar_al_iniciar(*estado_); });
  escuchar_ = std::jthread([this](std::stop_token fin) { escuchar_servicio(estado_->servicio, *this, fin); });
  // 8. The main window.
  return crear_ventana();
}

std::expected<void, std::string> App::crear_ventana() {
  // An elevated run keeps its webview data apart from an ordinary one.
  const char* sub = ::geteuid() == 0 ? "webview-administrador" : "webview";
  auto datos = o_.datos_web;
  auto cache = o_.cache_web;
  if (!datos) {
    auto d = plataforma::carpeta_de_datos();
    if (!d) return std::unexpected("no se encuentra la carpeta de datos");
    datos = *d / IDENTIFICADOR / sub;
  }
  if (!cache) {
    auto c = plataforma::carpeta_de_cache();
    if (!c) return std::unexpected("no se encuentra la carpeta de caché");
    cache = *c / IDENTIFICADOR / sub;
  }
  WebKitWebsiteDataManager* gestor = webkit_website_data_manager_new(
      "base-data-directory", datos->c_str(), "base-cache-directory", cache->c_str(), nullptr);
  contexto_web_ = webkit_web_context_new_with_website_data_manager(gestor);
  g_object_unref(gestor);
  webkit_web_context_register_uri_scheme(contexto_web_, ESQUEMA, &Senales::archivo, this, nullptr);
  WebKitSecurityManager* seguridad = webkit_web_context_get_security_manager(contexto_web_);
  // Secure, so the page gets WebCodecs; CORS-enabled, so its module script and style sheet load.
  webkit_security_manager_register_uri_scheme_as_secure(seguridad, ESQUEMA);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(seguridad, ESQUEMA);

  WebKitUserContentManager* contenido = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(contenido, "tolva", nullptr)) {
    g_object_unref(contenido);
    return std::unexpected("no se pudo preparar el puente con la página");
  }
  g_signal_connect(contenido, "script-message-with-reply-received::tolva", G_CALLBACK(&Senales::mensaje), this);
  WebKitSettings* ajustes = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, nullptr);
  vista_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto_web_, "user-content-manager",
                                        contenido, "settings", ajustes, nullptr));
  g_object_unref(contenido);
  g_object_unref(ajustes);
  const GdkRGBA fondo{((FONDO >> 16) & 0xFF) / 255.0, ((FONDO >> 8) & 0xFF) / 255.0, (FONDO & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(vista_, &fondo);
  g_signal_connect(vista_, "decide-policy", G_CALLBACK(&Senales::decidir), this);
  g_signal_connect(vista_, "create", G_CALLBACK(&Senales::crear), this);
  g_signal_connect(vista_, "load-changed", G_CALLBACK(&Senales::carga), this);
  g_signal_connect(vista_, "button-press-event", G_CALLBACK(&Senales::boton), this);
  g_signal_connect(vista_, "button-release-event", G_CALLBACK(&Senales::boton_suelto), this);
  g_signal_connect(vista_, "drag-motion", G_CALLBACK(&Senales::encima), this);
  g_signal_connect(vista_, "drag-leave", G_CALLBACK(&Senales::fuera), this);
  g_signal_connect(vista_, "drag-drop", G_CALLBACK(&Senales::soltar), this);
  g_signal_connect(vista_, "drag-data-received", G_CALLBACK(&Senales::datos), this);

  ventana_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(ventana_, ETIQUETA_VENTANA);
  gtk_window_set_title(GTK_WINDOW(ventana_), std::string(PRODUCTO).c_str());
  gtk_window_set_role(GTK_WINDOW(ventana_), ETIQUETA_VENTANA);
  gtk_window_set_default_size(GTK_WINDOW(ventana_), ANCHO, ALTO);
  GdkGeometry minimo{};
  minimo.min_width = ANCHO_MINIMO;
  minimo.min_height = ALTO_MINIMO;
  gtk_window_set_geometry_hints(GTK_WINDOW(ventana_), nullptr, &minimo, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string regla = fmt::format("window {{ background-color: #{:06x}; }}", FONDO);
  gtk_css_provider_load_from_data(css, regla.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(ventana_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The window's icon is the page's own.
  if (auto svg = buscar_archivo("/favicon.svg")) {
    GdkPixbufLoader* cargador = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
    if (cargador) {
      gdk_pixbuf_loader_set_size(cargador, 256, 256);
      const bool ok = gdk_pixbuf_loader_write(cargador, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr);
      if (gdk_pixbuf_loader_close(cargador, nullptr) && ok) {
        if (GdkPixbuf* icono = gdk_pixbuf_loader_get_pixbuf(cargador)) gtk_window_set_icon(GTK_WINDOW(ventana_), icono);
      }
      g_object_unref(cargador);
    }
  }
  gtk_container_add(GTK_CONTAINER(ventana_), GTK_WIDGET(vista_));
  g_signal_connect(ventana_, "destroy", G_CALLBACK(&Senales::destruida), this);
  g_signal_connect(ventana_, "delete-event", G_CALLBACK(&Senales::cerrar), this);
  g_signal_connect(ventana_, "window-state-event", G_CALLBACK(&Senales::estado_ventana), this);
  entregas_->usar_vista(vista_);
  gtk_window_maximize(GTK_WINDOW(ventana_));
  webkit_web_view_load_uri(vista_, PAGINA_INICIAL);
  gtk_widget_show_all(ventana_);
  gtk_window_present(GTK_WINDOW(ventana_));
  return {};
}

void App::al_destruir() {
  entregas_->usar_vista(nullptr);
  ventana_ = nullptr;
  vista_ = nullptr;
  cancelar_dialogos();
  if (gtk_main_level() > 0) gtk_main_quit();
}

int App::correr() {
  salida_(EventoCiclo::Listo, estado());
  if (ventana_) gtk_main();
  salida_(EventoCiclo::Salida, estado());
  return codigo_.value_or(SALIDA_NORMAL);
}

// ---- despacho::Aplicacion

void App::emitir(std::string_view evento, std::string carga) {
  if (!Json::accept(carga)) return;
  entregas_->poner(0, fmt::format("[0,{},{}]", co::json_texto(evento), carga));
}

std::expected<void, std::string> App::inicio_al_entrar(bool activo) {
  return activo ? inicio_->activar() : inicio_->desactivar();
}

fs::path App::carpeta_recibidos() { return ubicar_carpeta_recibidos(); }

std::unique_ptr<nucleo::visor::CanalPagina> App::canal(std::uint64_t numero) {
  return std::make_unique<CanalWebKit>(entregas_, numero);
}

void App::salir(int codigo) {
  en_principal([this, codigo] {
    codigo_ = codigo;
    if (ventana_) gtk_widget_destroy(ventana_);
    else if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void App::notificar_arrastre(std::string_view tipo, const std::vector<fs::path>& rutas) {
  nlohmann::ordered_json lista = nlohmann::ordered_json::array();
  for (const auto& r : rutas) lista.push_back(r.native());
  entregas_->poner(0, fmt::format("[3,{},{}]", co::json_texto(tipo), json_de(lista)));
}

std::optional<std::vector<fs::path>> App::elegir_archivos(const std::string& titulo) {
  if (std::this_thread::get_id() == principal_) return std::nullopt;
  auto d = std::make_shared<Dialogo>();
  auto futuro = d->promesa.get_future();
  {
    std::lock_guard l(m_dialogos_);
    if (!yo_->load()) return std::nullopt;
    dialogos_.push_back(d);
  }
  en_principal([this, d, titulo] {
    if (!ventana_) {
      d->resolver(std::nullopt);
      return;
    }
    {
      std::lock_guard l(d->m);
      if (d->resuelto) return;
    }
    d->nativo = gtk_file_chooser_native_new(titulo.c_str(), GTK_WINDOW(ventana_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                            nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d->nativo), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->nativo), TRUE);
    g_signal_connect(d->nativo, "response", G_CALLBACK(&Senales::respuesta_dialogo), d.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->nativo));
  });
  auto r = futuro.get();
  // The dialog goes on the main thread, where it was made.
  en_principal([this, d] {
    if (d->nativo) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->nativo));
      g_object_unref(d->nativo);
      d->nativo = nullptr;
    }
    std::lock_guard l(m_dialogos_);
    std::erase(dialogos_, d);
  });
  return r;
}

void App::cancelar_dialogos() {
  std::vector<std::shared_ptr<Dialogo>> pendientes;
  {
    std::lock_guard l(m_dialogos_);
    pendientes.swap(dialogos_);
  }
  for (auto& d : pendientes) {
    if (d->nativo) {
      g_signal_handlers_disconnect_by_data(d->nativo, d.get());
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->nativo));
      g_object_unref(d->nativo);
      d->nativo = nullptr;
    }
    d->resolver(std::nullopt);
  }
}

// ---------------------------------------------------------------- the program

int principal(int argc, char** argv) {
  std::vector<std::string> argumentos(argv, argv + argc);
  // Before anything else: an elevated relaunch waits for the instance it replaces.
  if (auto pid = leer_tras(argumentos)) (void)esperar_fin_de(*pid, Tiempos{}.espera_tras);
  std::signal(SIGPIPE, SIG_IGN);
  preparar_entorno_webkit();
  g_set_prgname(std::string(PROGRAMA).c_str());
  g_set_application_name(std::string(PRODUCTO).c_str());
  auto fallar = [](std::string_view error) {
    std::fprintf(stderr, "%s\n", fmt::format(fmt::runtime(texto::NO_ARRANCA), error).c_str());
    return SALIDA_SIN_ARRANQUE;
  };
  // GTK reads none of the arguments: none of them is the toolkit's.
  if (!gtk_init_check(nullptr, nullptr)) return fallar("no se pudo abrir la pantalla");
  OpcionesApp o;
  o.argumentos = std::move(argumentos);
  auto app = App::construir(std::move(o));
  if (!app) return fallar(app.error());
  if (auto r = (*app)->preparar_inicio(); !r) return fallar(r.error());
  const int codigo = (*app)->correr();
  std::fflush(nullptr);
  // Sessions, an in-process host and waiting tasks end with the process.
  std::_Exit(codigo);
}

}  // namespace app::ventana
