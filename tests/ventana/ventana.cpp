// The real window on a private X server, built by the same code the program runs: it maps
// maximised with its sizes, the page loads from the built-in table under its content
// security policy and talks to the app through the bridge, events and channels reach it from
// any thread, it stays on its own pages, and a session opened from the page draws the other
// computer's screen.

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>

#include "app/estado.h"
#include "encuentro/ids.h"
#include "tests/fixtures/red.h"
#include "tests/visor/comun.h"
// Last: they bring Xlib.
#include "tests/ventana/comun.h"
#include <gdk/gdkx.h>

namespace {

using namespace prueba;
namespace av = app::ventana;
namespace co = app::despacho;

// The shell as the program builds it, on this process's desktop.
struct Ventana {
  std::unique_ptr<av::App> app;
  Ventana() {
    Escritorio::del_proceso().iniciar_gtk();
    av::OpcionesApp o;
    o.argumentos = {"brena-tolva"};
    // No service answers there: nothing of the machine's own is asked.
    o.servicio = app::ClienteServicio(Escritorio::del_proceso().casa() / "sin-servicio");
    auto a = av::App::construir(std::move(o));
    if (!a) {
      ADD_FAILURE() << a.error();
      return;
    }
    app = std::move(*a);
    auto r = app->preparar_inicio();
    EXPECT_TRUE(r) << r.error();
  }
  ~Ventana() { app.reset(); }
  WebKitWebView* vista() const { return app->vista(); }
  Window xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app->ventana()))); }
  // A text of the page, by element id.
  std::optional<Json> texto(const std::string& id) {
    return evaluar(vista(), fmt::format("return document.getElementById('{}')?.textContent ?? null;", id)).valor;
  }
  bool oculto(const std::string& id) {
    auto v = evaluar(vista(), fmt::format("return document.getElementById('{}')?.hidden ?? null;", id)).valor;
    return v && *v == true;
  }
  // The page ran its start: it asked for equipo and showed this device's ID.
  bool pagina_lista() {
    const std::string id = encuentro::mostrar_id(app->estado().identidad.id);
    return girar_hasta([&] { return texto("mi-id") == Json(id); });
  }
};

TEST(Ventana, LaVentanaSuPaginaYSuPuente) {
  Ventana v;
  ASSERT_TRUE(v.app && v.app->ventana());
  ASSERT_TRUE(v.pagina_lista());
  EXPECT_EQ(v.texto("version"), Json("v0.15.0"));

  // What the X server holds of the window.
  ClienteX x(Escritorio::del_proceso().x().pantalla());
  ASSERT_TRUE(x.d());
  const Window w = v.xid();
  auto estado = x.atomos(w, "_NET_WM_STATE");
  EXPECT_NE(std::find(estado.begin(), estado.end(), "_NET_WM_STATE_MAXIMIZED_VERT"), estado.end());
  EXPECT_NE(std::find(estado.begin(), estado.end(), "_NET_WM_STATE_MAXIMIZED_HORZ"), estado.end());
  XSizeHints pistas{};
  long dadas = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.d(), w, &pistas, &dadas));
  EXPECT_TRUE(pistas.flags & PMinSize);
  EXPECT_EQ(pistas.min_width, 760);
  EXPECT_EQ(pistas.min_height, 560);
  XWindowAttributes atributos;
  ASSERT_TRUE(XGetWindowAttributes(x.d(), w, &atributos));
  EXPECT_EQ(atributos.map_state, IsViewable);
  // No window manager here: the window keeps the size it has when it is not maximised.
  EXPECT_EQ(atributos.width, 1000);
  EXPECT_EQ(atributos.height, 700);
  char* titulo = nullptr;
  ASSERT_TRUE(XFetchName(x.d(), w, &titulo));
  EXPECT_STREQ(titulo, "Brena Tolva");
  XFree(titulo);

  // The screen shows the page: its background, and the page's own drawing on it.
  std::size_t fondo = 0, claros = 0, total = 0;
  EXPECT_TRUE(girar_hasta([&] {
    auto c = x.capturar(w);
    total = c.pixeles.size();
    fondo = c.cuantos(av::FONDO);
    claros = std::count_if(c.pixeles.begin(), c.pixeles.end(), [](std::uint32_t p) {
      return ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) > 3 * 160;
    });
    return total > 0 && fondo > total / 3 && claros > 500;
  })) << "fondo " << fondo << " claros " << claros << " de " << total;

  // The page runs in a secure context, so it has WebCodecs, and its policy allows no connection.
  auto escucha = fixtures::escuchar_loopback();
  ::fcntl(escucha.fd.get(), F_SETFL, O_NONBLOCK);
  auto r = evaluar(v.vista(), fmt::format(R"(
      const violadas = [];
      document.addEventListener('securitypolicyviolation', (e) => violadas.push(e.violatedDirective));
      let error = null;
      try {{ await fetch('http://127.0.0.1:{}/'); }} catch (e) {{ error = String(e); }}
      await new Promise((r) => setTimeout(r, 100));
      return {{ error, violadas, seguro: isSecureContext, decodificador: typeof VideoDecoder,
               origen: location.href }};)",
                                          escucha.puerto));
  ASSERT_TRUE(r.valor) << r.error;
  EXPECT_TRUE((*r.valor)["error"].is_string()) << *r.valor;
  EXPECT_EQ((*r.valor)["violadas"], Json::array({"connect-src"}));
  EXPECT_EQ((*r.valor)["seguro"], true);
  EXPECT_EQ((*r.valor)["decodificador"], "function");
  EXPECT_EQ((*r.valor)["origen"], "tolva://app/index.html");
  EXPECT_LT(::accept(escucha.fd.get(), nullptr, nullptr), 0);

  // The bridge: one reply per message, with the shell's own errors.
  struct Caso {
    Json mensaje;
    Json respuesta;
  };
  const std::string id = encuentro::mostrar_id(v.app->estado().identidad.id);
  const std::vector<Caso> casos = {
      {{{"orden", "version"}}, {{"ok", "0.15.0"}}},
      {{{"orden", "pantallaCompleta"}}, {{"ok", false}}},
      {{{"orden", "ponerPantallaCompleta"}}, {{"error", "«activa» tiene que ser true o false"}}},
      {{{"orden", "arrastrar"}}, {{"ok", nullptr}}},
      {{{"orden", "invocar"}, {"comando", "permisos"}}, {{"ok", {{"pantalla", true}, {"accesibilidad", true}}}}},
      {{{"orden", "invocar"}, {"comando", "Equipo"}, {"argumentos", Json::object()}},
       {{"error", "No existe el comando «Equipo»."}}},
      {{{"orden", "invocar"}, {"comando", "cancelar_archivo"}, {"argumentos", {{"id", -1}}}},
       {{"error", "El comando «cancelar_archivo» necesita «id» como entero de 0 a 4294967295."}}},
      // Task commands answer from a worker thread.
      {{{"orden", "invocar"}, {"comando", "activar_desatendido"}, {"argumentos", {{"clave", "corta"}}}},
       {{"error", "La clave tiene que tener 8 caracteres o más."}}},
      {{{"orden", "invocar"}, {"comando", "conectar"}, {"argumentos", {{"destino", "x"}}}},
       {{"error", "El comando «conectar» necesita «codigo»."}}},
      {{{"orden", "algo"}}, {{"error", "orden desconocida: algo"}}},
  };
  for (const auto& c : casos) {
    auto e = al_puente(v.vista(), c.mensaje);
    EXPECT_EQ(e.valor, c.respuesta) << c.mensaje << " " << e.error;
  }
  auto equipo = al_puente(v.vista(), {{"orden", "invocar"}, {"comando", "equipo"}, {"argumentos", Json::object()}});
  ASSERT_TRUE(equipo.valor);
  EXPECT_EQ((*equipo.valor)["ok"]["id"], id);
  EXPECT_EQ((*equipo.valor)["ok"]["administrador"], ::geteuid() == 0);
  // A message the shell cannot read is an error text for the page.
  auto ilegible = evaluar(v.vista(), "return await window.webkit.messageHandlers.tolva.postMessage('equipo');");
  EXPECT_FALSE(ilegible.valor);
  EXPECT_NE(ilegible.error.find("mensaje ilegible"), std::string::npos) << ilegible.error;

  // An event from another thread reaches the page, which shows the new code.
  std::thread([&] { v.app->emitir("anfitrion", R"({"tipo":"codigoNuevo","codigo":"654321"})"); }).join();
  EXPECT_TRUE(girar_hasta([&] { return v.texto("codigo") == Json("654 321"); }));

  // The webview stays on the app's own pages and opens no other window.
  const int antes = v.app->navegaciones_rechazadas();
  auto fuera = evaluar(v.vista(), R"(
      const otra = window.open('https://ejemplo.invalid/', '_blank');
      location.href = 'https://ejemplo.invalid/';
      return otra === null;)");
  EXPECT_EQ(fuera.valor, Json(true)) << fuera.error;
  girar(300ms);
  EXPECT_STREQ(webkit_web_view_get_uri(v.vista()), "tolva://app/index.html");
  EXPECT_GE(v.app->navegaciones_rechazadas(), antes + 2);
  EXPECT_EQ(v.texto("codigo"), Json("654 321"));  // the same page, not loaded again

  // A file the table does not hold is not found.
  auto falta = evaluar(v.vista(), R"(
      const i = document.createElement('img');
      const r = await new Promise((ok) => { i.onload = () => ok('cargó'); i.onerror = () => ok('no está'); i.src = '/no-esta.png'; });
      return r;)");
  EXPECT_EQ(falta.valor, Json("no está"));

  // Ending the app from a task closes the window with the status asked for.
  std::thread([&] { v.app->salir(0); }).join();
  EXPECT_TRUE(girar_hasta([&] { return v.app->ventana() == nullptr; }));
  EXPECT_EQ(v.app->codigo_de_salida(), 0);
}

// The dialog the page cannot reach itself: a task of the app asks for it on the main thread.
GtkWidget* dialogo_abierto(const char* titulo) {
  GtkWidget* hallado = nullptr;
  GList* todas = gtk_window_list_toplevels();
  for (GList* i = todas; i; i = i->next) {
    auto* w = GTK_WIDGET(i->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), titulo) == 0) {
      hallado = w;
    }
  }
  g_list_free(todas);
  return hallado;
}

TEST(Ventana, UnaSesionDesdeLaPagina) {
  Host host;
  Ventana v;
  ASSERT_TRUE(v.app && v.app->ventana());
  ASSERT_TRUE(v.pagina_lista());

  // The person types the address and the code and connects.
  auto r = evaluar(v.vista(), fmt::format(R"(
      document.getElementById('direccion').value = '{}';
      document.getElementById('codigo-remoto').value = '123456';
      document.getElementById('form-conectar').requestSubmit();
      return true;)",
                                          host.direccion()));
  ASSERT_EQ(r.valor, Json(true)) << r.error;
  ASSERT_TRUE(girar_hasta([&] { return !v.oculto("sesion") && v.oculto("espera"); }))
      << v.texto("error-conectar").value_or(Json()).dump();
  EXPECT_EQ(v.texto("nombre-remoto"), Json("equipo de prueba"));
  // The other computer's screen, a white test pattern with a moving bar, is on the page's
  // canvas: the frames came through their channel as bytes and were decoded.
  std::optional<Json> blancos;
  EXPECT_TRUE(girar_hasta([&] {
    blancos = evaluar(v.vista(), R"(
        const c = document.getElementById('pantalla');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 200 && d[i + 2] > 200) n++;
        return [c.width, c.height, n];)").valor;
    return blancos && (*blancos)[2].get<int>() > 2500;
  })) << blancos.value_or(Json()).dump();
  EXPECT_EQ(blancos.value_or(Json::array({0, 0, 0}))[0], 64);

  // Files chosen in the native dialog go to the other computer.
  const fs::path archivo = Escritorio::del_proceso().casa() / "para mandar.txt";
  std::ofstream(archivo) << "hola desde la ventana";
  r = evaluar(v.vista(), R"(
      window.__r = null;
      window.webkit.messageHandlers.tolva.postMessage({orden: 'invocar', comando: 'elegir_archivos', argumentos: {}})
        .then((x) => { window.__r = x; }, (e) => { window.__r = {rechazo: String(e)}; });
      return true;)");
  GtkWidget* d = nullptr;
  ASSERT_TRUE(girar_hasta([&] { return (d = dialogo_abierto("Mandar archivos")) != nullptr; }));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d)));
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), archivo.c_str());
  ASSERT_TRUE(girar_hasta([&] {
    gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    const bool listo = f && archivo == f;
    g_free(f);
    return listo;
  }));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  std::optional<Json> hecho;
  EXPECT_TRUE(girar_hasta([&] {
    hecho = evaluar(v.vista(), "return window.__r;").valor;
    return hecho && !hecho->is_null();
  }));
  EXPECT_EQ(hecho, Json({{"ok", 1}}));
  EXPECT_TRUE(girar_hasta([&] { return fs::exists(host.carpeta / "para mandar.txt"); }));

  // "Desconectar": the end text comes back on its channel and the page goes back.
  r = evaluar(v.vista(), "document.getElementById('desconectar').click(); return true;");
  EXPECT_TRUE(girar_hasta([&] { return v.oculto("sesion") && !v.oculto("inicio"); }));
  auto& ranura = v.app->estado().sesion;
  std::lock_guard l(ranura.m);
  EXPECT_FALSE(ranura.sesion);
}

}  // namespace
