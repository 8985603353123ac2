#pragma once
// The viewer as a person uses it: the desktop program's own window, built by the code
// brena-tolva runs (app::ventana), with its own bridge, on this process's desktop. The page is
// driven from here through WebKit's script evaluation: its form filled, its buttons pressed,
// its canvas read back; input on the remote screen comes as real X input (extremo::Manos).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/estado.h"
#include "encuentro/ids.h"
// Last: it brings Xlib.
#include "tests/ventana/comun.h"
#include <gdk/gdkx.h>

namespace extremo {

using prueba::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VisorPagina {
 public:
  VisorPagina() {
    auto& escritorio = prueba::Escritorio::del_proceso();
    escritorio.iniciar_gtk();
    app::ventana::OpcionesApp o;
    o.argumentos = {"brena-tolva"};
    // The viewer's computer runs no service of its own: nothing of the machine's is asked.
    o.servicio = app::ClienteServicio(escritorio.casa() / "sin-servicio");
    auto a = app::ventana::App::construir(std::move(o));
    if (!a) {
      fallo = a.error();
      return;
    }
    app = std::move(*a);
    if (auto r = app->preparar_inicio(); !r) fallo = r.error();
  }
  ~VisorPagina() { app.reset(); }

  bool listo() const { return app && app->ventana() && fallo.empty(); }
  WebKitWebView* vista() const { return app->vista(); }
  unsigned long xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app->ventana()))); }

  std::optional<Json> js(const std::string& cuerpo, std::chrono::milliseconds limite = 20s) {
    auto e = prueba::evaluar(vista(), cuerpo, limite);
    if (!e.valor) ultimo_error = e.error;
    return e.valor;
  }
  std::optional<Json> texto(const std::string& id) {
    return js(fmt::format("return document.getElementById('{}')?.textContent ?? null;", id));
  }
  bool oculto(const std::string& id) {
    return js(fmt::format("return document.getElementById('{}')?.hidden ?? null;", id)) == Json(true);
  }
  bool visible(const std::string& id) {
    return js(fmt::format("return document.getElementById('{}')?.hidden ?? null;", id)) == Json(false);
  }
  // A press of the page's button, as a click delivers it.
  bool pulsar(const std::string& id) {
    return js(fmt::format("const b = document.getElementById('{}'); if (!b || b.disabled) return false; b.click(); return true;",
                          id)) == Json(true);
  }

  // The page ran its start: it asked for equipo and shows this device's ID.
  bool pagina_lista() {
    const std::string id = encuentro::mostrar_id(app->estado().identidad.id);
    return prueba::girar_hasta([&] { return texto("mi-id") == Json(id); }, 60s);
  }

  // The rendezvous server set through the settings dialog ("Servidor: …" in the footer).
  bool poner_servidor(const std::string& servidor) {
    if (!pulsar("abrir-ajustes")) return false;
    if (!prueba::girar_hasta([&] { return js("return document.getElementById('ajustes').open;") == Json(true); }))
      return false;
    js(fmt::format(R"(document.getElementById('servidor').value = {};
                      document.getElementById('form-ajustes').requestSubmit(); return true;)",
                   Json(servidor).dump()));
    return prueba::girar_hasta(
        [&] {
          return texto("servidor-actual") == Json(servidor) &&
                 js("return document.getElementById('ajustes').open;") == Json(false);
        },
        30s);
  }

  // The connect form filled with the other computer's ID and code, and sent; true once the
  // session view shows the first image.
  bool conectar(const std::string& destino, const std::string& codigo) {
    js(fmt::format(R"(document.getElementById('direccion').value = {};
                      document.getElementById('codigo-remoto').value = {};
                      document.getElementById('form-conectar').requestSubmit(); return true;)",
                   Json(destino).dump(), Json(codigo).dump()));
    return prueba::girar_hasta([&] { return visible("sesion") && oculto("espera"); }, 90s);
  }

  // The canvas: its size and its pixels (0xRRGGBB) at points of the remote screen.
  struct Lienzo {
    int ancho = 0, alto = 0;
    std::vector<std::uint32_t> pixeles;
  };
  std::optional<Lienzo> lienzo(const std::vector<std::pair<int, int>>& puntos) {
    Json p = Json::array();
    for (auto [x, y] : puntos) p.push_back({x, y});
    auto v = js(fmt::format(R"(
        const c = document.getElementById('pantalla');
        const g = c.getContext('2d');
        const pixeles = {}.map(([x, y]) => {{
          const d = g.getImageData(x, y, 1, 1).data;
          return d[0] * 65536 + d[1] * 256 + d[2];
        }});
        return {{ancho: c.width, alto: c.height, pixeles}};)",
                            p.dump()));
    if (!v || !v->is_object()) return std::nullopt;
    return Lienzo{(*v)["ancho"].get<int>(), (*v)["alto"].get<int>(), (*v)["pixeles"].get<std::vector<std::uint32_t>>()};
  }

  // Where a point of the remote screen is on the viewer's window, for a pointer over it.
  std::optional<std::pair<int, int>> punto_en_ventana(int x, int y) {
    auto r = js(R"(
        const c = document.getElementById('pantalla');
        const r = c.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height, c.width, c.height];)");
    if (!r || r->size() != 6 || (*r)[4].get<double>() == 0) return std::nullopt;
    const double fx = (x + 0.5) / (*r)[4].get<double>(), fy = (y + 0.5) / (*r)[5].get<double>();
    int vx = 0, vy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(vista()), GTK_WIDGET(app->ventana()), 0, 0, &vx, &vy);
    return std::pair{vx + static_cast<int>((*r)[0].get<double>() + fx * (*r)[2].get<double>()),
                     vy + static_cast<int>((*r)[1].get<double>() + fy * (*r)[3].get<double>())};
  }

  // The file chooser a task of the app opened, by its title.
  static GtkWidget* dialogo(const char* titulo) {
    GtkWidget* hallado = nullptr;
    GList* todas = gtk_window_list_toplevels();
    for (GList* i = todas; i; i = i->next) {
      auto* w = GTK_WIDGET(i->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), titulo) == 0)
        hallado = w;
    }
    g_list_free(todas);
    return hallado;
  }

  std::unique_ptr<app::ventana::App> app;
  std::string fallo;
  std::string ultimo_error;
};

// Whether two colours differ by at most `margen` in every channel (a frame went through a
// lossy encoder).
inline bool parecido(std::uint32_t a, std::uint32_t b, int margen = 40) {
  for (int corrimiento : {16, 8, 0}) {
    const int x = static_cast<int>((a >> corrimiento) & 0xFF), y = static_cast<int>((b >> corrimiento) & 0xFF);
    if (std::abs(x - y) > margen) return false;
  }
  return true;
}

}  // namespace extremo
