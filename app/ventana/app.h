#pragma once
// The desktop program's shell on GTK 3 and WebKitGTK 4.1: one window "main" whose webview
// shows the built-in page from the app's own URI scheme, the bridge the page talks through
// (script messages with replies, events, channels, window operations, dropped files), the
// app's setup and the exit handler. Everything the shell does with GTK and WebKit happens on
// the main thread; other threads hand their work to it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/compartir.h"
#include "app/despacho/despacho.h"
#include "app/despacho/sistema.h"
#include "app/servicio.h"
#include "app/ventana/arranque.h"
#include "app/ventana/salida.h"

namespace app {
class Estado;
}

namespace app::ventana {

inline constexpr std::string_view PRODUCTO = "Brena Tolva";
inline constexpr std::string_view VERSION = "0.15.0";
inline constexpr std::string_view PROGRAMA = "brena-tolva";
// The scheme and origin the page is served from.
inline constexpr const char* ESQUEMA = "tolva";
inline constexpr std::string_view ORIGEN = "tolva://app";
inline constexpr const char* PAGINA_INICIAL = "tolva://app/index.html";
// The window entry: its label, sizes and background (the page's own, #0b1618).
inline constexpr const char* ETIQUETA_VENTANA = "main";
inline constexpr int ANCHO = 1000, ALTO = 700, ANCHO_MINIMO = 760, ALTO_MINIMO = 560;
inline constexpr unsigned FONDO = 0x0b1618;

inline constexpr int SALIDA_NORMAL = 0;
inline constexpr int SALIDA_SIN_ARRANQUE = 101;

namespace texto {
inline constexpr std::string_view NO_ARRANCA = "no se pudo abrir Brena Tolva: {}";
}  // namespace texto

// Whether an address belongs to the app's own pages.
bool es_propia(std::string_view uri);

struct OpcionesApp {
  std::vector<std::string> argumentos;  // the command line, the program first
  // The service's socket and time limits; by default the product's.
  app::ClienteServicio servicio;
  despacho::OpcionesSistema sistema;
  despacho::Tiempos tiempos;
  // Where the settings file, the webview's data and cache and the sign-in entry live; none:
  // the XDG folders of the person.
  std::optional<std::filesystem::path> ruta_ajustes;
  std::optional<std::filesystem::path> datos_web;
  std::optional<std::filesystem::path> cache_web;
  std::optional<std::filesystem::path> inicio_sesion;
};

class Entregas;

class App final : public despacho::Aplicacion {
 public:
  // Builds the shell and its facilities: the start at sign-in needs the program's own path.
  // GTK must be initialised.
  static std::expected<std::unique_ptr<App>, std::string> construir(OpcionesApp o);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The setup step: settings (made on a first start), the first code, the start flags,
  // Estado registered, the two start-up threads, and the main window loading the page.
  std::expected<void, std::string> preparar_inicio();
  // Runs the loop until the app ends, then the exit handler; the exit status.
  int correr();

  // The registered state; the process ends when it is asked for before setup.
  Estado& estado();
  despacho::Contexto& contexto();

  // ---- despacho::Aplicacion
  void emitir(std::string_view evento, std::string carga) override;
  std::expected<void, std::string> inicio_al_entrar(bool activo) override;
  std::filesystem::path carpeta_recibidos() override;
  std::unique_ptr<nucleo::visor::CanalPagina> canal(std::uint64_t numero) override;
  void salir(int codigo) override;
  std::optional<std::vector<std::filesystem::path>> elegir_archivos(const std::string& titulo) override;

  // For the window's tests.
  GtkWindow* ventana() const { return ventana_ ? GTK_WINDOW(ventana_) : nullptr; }
  WebKitWebView* vista() const { return vista_; }
  int navegaciones_rechazadas() const { return rechazadas_; }
  std::optional<int> codigo_de_salida() const { return codigo_; }

 private:
  explicit App(OpcionesApp o);
  std::expected<void, std::string> crear_ventana();
  // Runs `f` on the main thread, unless the shell is gone by then.
  void en_principal(std::function<void()> f);
  void al_destruir();
  void cancelar_dialogos();
  void notificar_arrastre(std::string_view tipo, const std::vector<std::filesystem::path>& rutas);

  friend struct Senales;

  OpcionesApp o_;
  // The hosting side Estado is given; it reaches the shell through this app.
  HospedajeApp hospedaje_{*this};
  despacho::SistemaLinux sistema_;
  std::unique_ptr<despacho::InicioSesion> inicio_;
  std::unique_ptr<Estado> estado_;
  std::unique_ptr<nucleo::visor::ServiciosApp> visor_;
  std::unique_ptr<despacho::Tareas> tareas_;
  std::unique_ptr<despacho::Contexto> contexto_;
  std::shared_ptr<Entregas> entregas_;
  AtenderSalida salida_;
  std::thread sincronizar_;
  std::jthread escuchar_;

  // Cleared on the main thread when the shell goes; work posted to the main thread checks it.
  std::shared_ptr<std::atomic<App*>> yo_;
  std::thread::id principal_;
  WebKitWebContext* contexto_web_ = nullptr;
  GtkWidget* ventana_ = nullptr;
  WebKitWebView* vista_ = nullptr;
  bool pantalla_completa_ = false;
  int rechazadas_ = 0;
  std::optional<int> codigo_;
  // The last button pressed on the page, for moving the window from a drag region.
  guint boton_ = 0;
  double x_raiz_ = 0, y_raiz_ = 0;
  guint32 instante_ = 0;
  // A drag of files from outside is over the window, or was just dropped.
  bool arrastre_dentro_ = false;
  bool soltando_ = false;
  // File dialogs a task waits on, answered as cancelled when the shell goes.
  struct Dialogo;
  std::mutex m_dialogos_;
  std::vector<std::shared_ptr<Dialogo>> dialogos_;
};

// The whole program: the "--tras" wait, GTK, the shell, setup, the loop; the exit status.
int principal(int argc, char** argv);

}  // namespace app::ventana
