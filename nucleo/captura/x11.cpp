// The X11 capture source. "Duplication" is an XShm image of the root window, taken when
// XDamage reports a change on the monitor; while that cannot be set up (no MIT-SHM, no
// DAMAGE, a failed attach) every request is answered by a photo taken with XGetImage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <emmintrin.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "nucleo/captura.h"
#include "nucleo/escritorio.h"
#include "nucleo/registro.h"
#include "plataforma/x11.h"

namespace nucleo::captura {
namespace {

using reloj = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* OBJETIVO = "tolva_nucleo::captura::x11";

void info(const std::string& t) { registro::escribir(registro::Nivel::Info, OBJETIVO, t); }

std::string texto_error_x(Display* d, int codigo) {
  char buf[256] = {};
  XGetErrorText(d, codigo, buf, sizeof buf);
  return fmt::format("{} (código X {})", buf, codigo);
}

enum class EstadoDuplicacion { Pendiente, RecienCreada, EnMarcha };

// Copies `alto` rows of `ancho` 32-bit pixels into a packed buffer with alpha forced to 0xFF
// (X pixels at depth 24 carry a padding byte of 0). With `rgba`, B and R trade places.
std::vector<std::uint8_t> empaquetar(const char* datos, int paso, std::uint32_t ancho,
                                     std::uint32_t alto, bool rgba) {
  std::vector<std::uint8_t> px(std::size_t{ancho} * alto * 4);
  const __m128i alfa = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i bajo = _mm_set1_epi32(0xFF), medio = _mm_set1_epi32(0xFF00);
  auto convertir = [&](__m128i v) {
    if (rgba)
      v = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, bajo), 16), _mm_and_si128(v, medio)),
                       _mm_and_si128(_mm_srli_epi32(v, 16), bajo));
    return _mm_or_si128(v, alfa);
  };
  for (std::uint32_t y = 0; y < alto; ++y) {
    const char* o = datos + std::size_t(paso) * y;
    std::uint8_t* d = px.data() + std::size_t{ancho} * 4 * y;
    std::uint32_t x = 0;
    for (; x + 4 <= ancho; x += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), convertir(v));
    }
    for (; x < ancho; ++x) {
      std::int32_t v;
      std::memcpy(&v, o + x * 4, 4);
      v = _mm_cvtsi128_si32(convertir(_mm_cvtsi32_si128(v)));
      std::memcpy(d + x * 4, &v, 4);
    }
  }
  return px;
}

// Pixels as B, G, R, X in memory: the only layout taken as is.
bool formato_bgrx(const XImage* im) {
  return im->bits_per_pixel == 32 && im->byte_order == LSBFirst && im->red_mask == 0xFF0000 &&
         im->green_mask == 0xFF00 && im->blue_mask == 0xFF;
}

// One shared-memory image the server copies the screen into. Its memory stays mapped while a
// Prestamo of it lives, even after the capture has let it go; the X side (the XImage and the
// attachment) belongs to the capture thread.
struct Segmento {
  XShmSegmentInfo shm{};
  XImage* imagen = nullptr;
  bool adjunto = false;
  std::atomic<bool> prestado{false};

  Segmento() {
    shm.shmid = -1;
    shm.shmaddr = reinterpret_cast<char*>(-1);
  }
  ~Segmento() {
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
  }
};

// Hands the segment back to the capture when its last holder lets the image go.
struct PrestamoShm final : Prestamo {
  std::shared_ptr<Segmento> segmento;
  ~PrestamoShm() override { segmento->prestado.store(false, std::memory_order_release); }
};

// Images the encoders may hold at once (the previous one and the one being encoded) and one
// more being captured; past that each capture gets a segment of its own, let go at once.
constexpr std::size_t SEGMENTOS = 3;

class CapturaX11 final : public FuenteCaptura {
 public:
  CapturaX11(plataforma::x11::Pantalla d, const Tiempos& t) : dpy_(std::move(d)), t_(t) {
    Display* d0 = dpy_.get();
    raiz_ = DefaultRootWindow(d0);
    int ev, er, mayor = 0, menor = 0;
    if (XRRQueryExtension(d0, &ev, &er) && XRRQueryVersion(d0, &mayor, &menor)) {
      randr_ = true;
      randr_evento_ = ev;
      monitores_ = mayor > 1 || (mayor == 1 && menor >= 5);
      XRRSelectInput(d0, raiz_, RRScreenChangeNotifyMask);
    }
    if (XDamageQueryExtension(d0, &ev, &er)) {
      int a = 0, b = 0;
      damage_ = XDamageQueryVersion(d0, &a, &b) && XFixesQueryExtension(d0, &a, &b) &&
                XFixesQueryVersion(d0, &a, &b) && a >= 2;
      damage_evento_ = ev;
    }
    escritorio_ = escritorio::leer_escritorio_hilo();
    proximo_intento_ = reloj::now();
    espera_reintento_ = t_.reintento_inicial;
  }

  ~CapturaX11() override {
    liberar();
    escritorio::restaurar_escritorio(escritorio_);
  }

  // The primary monitor from RandR, else the whole screen.
  Resultado<Zona> leer_zona() {
    Display* d = dpy_.get();
    if (monitores_) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(d, raiz_, True, &n);
      if (m && n > 0) {
        int elegido = 0;
        for (int i = 0; i < n; ++i)
          if (m[i].primary) {
            elegido = i;
            break;
          }
        Zona z{m[elegido].x, m[elegido].y, static_cast<std::uint32_t>(m[elegido].width),
               static_cast<std::uint32_t>(m[elegido].height)};
        XRRFreeMonitors(m);
        return z;
      }
      if (m) XRRFreeMonitors(m);
    }
    Window r;
    int x, y;
    unsigned w = 0, h = 0, borde, prof;
    if (!XGetGeometry(d, raiz_, &r, &x, &y, &w, &h, &borde, &prof))
      return std::unexpected(ErrorNucleo::captura("no se pudo leer el tamaño de la pantalla"));
    if (w == 0 || h == 0) return std::unexpected(ErrorNucleo::captura("este equipo no tiene pantallas"));
    return Zona{0, 0, w, h};
  }

  void arrancar(const Zona& z) {
    zona_ = z;
    escritorio::seguir_escritorio_entrada(escritorio_);
    esperar_duplicacion();
  }

  Zona zona() const override { return zona_; }

  Respuesta siguiente_cuadro(milliseconds espera) override {
    if (perdida()) return std::unexpected(ErrorNucleo::captura("se perdió la conexión con la pantalla X"));
    auto r = siguiente(espera);
    if (perdida()) return std::unexpected(ErrorNucleo::captura("se perdió la conexión con la pantalla X"));
    return r;
  }

 private:
  bool perdida() const { return plataforma::x11::pantalla_perdida(dpy_.get()); }

  Respuesta siguiente(milliseconds espera) {
    if (auto nombre = escritorio::seguir_escritorio_entrada(escritorio_)) {
      info(fmt::format("la captura siguió al escritorio «{}»", *nombre));
      volver_a_crear_ya();
    }
    leer_eventos();
    if (tamano_cambiado_) revisar_tamano();
    esperar_duplicacion();
    if (estado_ == EstadoDuplicacion::Pendiente) return capturar_foto(espera);

    // Right after a set-up the current picture is owed at once, changed or not.
    bool copiar = estado_ == EstadoDuplicacion::RecienCreada || esperar_cambio(espera);
    if (tamano_cambiado_) {
      revisar_tamano();
      if (estado_ == EstadoDuplicacion::Pendiente) return capturar_foto(milliseconds(0));
    }
    if (!copiar) return std::optional<Imagen>();

    estado_ = EstadoDuplicacion::EnMarcha;
    auto im = copiar_shm();
    if (!im) {
      info(fmt::format("Desktop Duplication se cortó ({}); se vuelve a crear", im.error()));
      liberar();
      estado_ = EstadoDuplicacion::Pendiente;
      programar_reintento();
      return capturar_foto(milliseconds(0));
    }
    espera_reintento_ = t_.reintento_inicial;
    return std::optional<Imagen>(std::move(*im));
  }

  // One set-up attempt, when one is due.
  void esperar_duplicacion() {
    if (estado_ != EstadoDuplicacion::Pendiente || reloj::now() < proximo_intento_) return;
    auto r = crear_duplicacion();
    if (r) {
      if (intentos_fallidos_ == 0)
        info("Desktop Duplication lista");
      else
        info(fmt::format("Desktop Duplication lista, tras {} intentos fallidos", intentos_fallidos_));
      intentos_fallidos_ = 0;
      estado_ = EstadoDuplicacion::RecienCreada;
      return;
    }
    liberar();
    ++intentos_fallidos_;
    if (intentos_fallidos_ == 1 || intentos_fallidos_ % 20 == 0)
      info(fmt::format("Desktop Duplication no anda todavía ({}; intento {}): se sigue con fotos",
                       r.error(), intentos_fallidos_));
    programar_reintento();
  }

  void programar_reintento() {
    proximo_intento_ = reloj::now() + espera_reintento_;
    espera_reintento_ = std::min(espera_reintento_ * 2, t_.reintento_maximo);
  }

  void volver_a_crear_ya() {
    liberar();
    estado_ = EstadoDuplicacion::Pendiente;
    proximo_intento_ = reloj::now();
    espera_reintento_ = t_.reintento_inicial;
  }

  std::expected<void, std::string> crear_duplicacion() {
    Display* d = dpy_.get();
    if (!XShmQueryExtension(d)) return std::unexpected("la pantalla no ofrece MIT-SHM");
    if (!damage_) return std::unexpected("la pantalla no ofrece DAMAGE");
    auto z = leer_zona();
    if (!z) return std::unexpected(z.error().texto);
    if (*z != zona_) zona_ = *z;
    auto seg = crear_segmento();
    if (!seg) return std::unexpected(seg.error());
    segmentos_.push_back(std::move(*seg));
    plataforma::x11::TrampaErrores trampa(d);
    dano_ = XDamageCreate(d, raiz_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    if (int e = trampa.error()) return std::unexpected("XDamageCreate: " + texto_error_x(d, e));
    return {};
  }

  // A shared-memory image of the monitor's size, attached to the server.
  std::expected<std::shared_ptr<Segmento>, std::string> crear_segmento() {
    Display* d = dpy_.get();
    auto seg = std::make_shared<Segmento>();
    // Whatever fails below, the X side is let go here and the memory with the last holder.
    struct Soltar {
      CapturaX11& c;
      std::shared_ptr<Segmento>& s;
      bool listo = false;
      ~Soltar() {
        if (!listo) c.soltar_segmento(*s);
      }
    } soltar{*this, seg};
    plataforma::x11::TrampaErrores trampa(d);
    const int pantalla = DefaultScreen(d);
    seg->imagen = XShmCreateImage(d, DefaultVisual(d, pantalla), DefaultDepth(d, pantalla), ZPixmap,
                                  nullptr, &seg->shm, zona_.ancho, zona_.alto);
    if (!seg->imagen) return std::unexpected("XShmCreateImage falló");
    if (!formato_bgrx(seg->imagen))
      return std::unexpected(fmt::format("formato de píxel no admitido ({} bits)",
                                         seg->imagen->bits_per_pixel));
    seg->shm.shmid = shmget(IPC_PRIVATE, std::size_t(seg->imagen->bytes_per_line) * seg->imagen->height,
                            IPC_CREAT | 0600);
    if (seg->shm.shmid < 0) return std::unexpected(fmt::format("shmget: {}", std::strerror(errno)));
    seg->shm.shmaddr = seg->imagen->data = static_cast<char*>(shmat(seg->shm.shmid, nullptr, 0));
    if (seg->shm.shmaddr == reinterpret_cast<char*>(-1)) {
      seg->imagen->data = nullptr;
      return std::unexpected(fmt::format("shmat: {}", std::strerror(errno)));
    }
    seg->shm.readOnly = False;
    XShmAttach(d, &seg->shm);
    if (int e = trampa.error()) return std::unexpected("XShmAttach: " + texto_error_x(d, e));
    seg->adjunto = true;
    // Marked for removal now, so the segment goes away with its last mapping however we end.
    shmctl(seg->shm.shmid, IPC_RMID, nullptr);
    seg->shm.shmid = -1;
    soltar.listo = true;
    return seg;
  }

  // The X side of a segment: the server stops using it and its XImage goes.
  void soltar_segmento(Segmento& s) {
    if (s.adjunto) XShmDetach(dpy_.get(), &s.shm);
    s.adjunto = false;
    if (s.imagen) {
      s.imagen->data = nullptr;
      XDestroyImage(s.imagen);
      s.imagen = nullptr;
    }
  }

  // Releases the XShm images and the damage watch; nothing when there are none.
  void liberar() {
    Display* d = dpy_.get();
    if (dano_) XDamageDestroy(d, dano_);
    if (region_) XFixesDestroyRegion(d, region_);
    dano_ = 0;
    region_ = 0;
    for (auto& seg : segmentos_) soltar_segmento(*seg);
    segmentos_.clear();
    XSync(d, False);
    cambio_ = false;
  }

  // Takes every event already received: damage on the monitor, changes of the screen size.
  void leer_eventos() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (randr_ && ev.type == randr_evento_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        tamano_cambiado_ = true;
      } else if (damage_ && ev.type == damage_evento_ + XDamageNotify) {
        if (dano_) tomar_dano();
      }
    }
  }

  // Empties the damage and notes whether any of it falls on the monitor.
  void tomar_dano() {
    Display* d = dpy_.get();
    XDamageSubtract(d, dano_, None, region_);
    int n = 0;
    XRectangle limites;
    XRectangle* r = XFixesFetchRegionAndBounds(d, region_, &n, &limites);
    for (int i = 0; i < n; ++i) {
      const long x0 = std::max<long>(r[i].x, zona_.x), y0 = std::max<long>(r[i].y, zona_.y);
      const long x1 = std::min<long>(r[i].x + r[i].width, zona_.x + long(zona_.ancho));
      const long y1 = std::min<long>(r[i].y + r[i].height, zona_.y + long(zona_.alto));
      if (x0 < x1 && y0 < y1) cambio_ = true;
    }
    if (r) XFree(r);
  }

  // Waits up to `espera` for damage on the monitor (or a change of size).
  bool esperar_cambio(milliseconds espera) {
    const auto limite = reloj::now() + espera;
    for (;;) {
      leer_eventos();
      if (cambio_ || tamano_cambiado_ || perdida()) break;
      const auto queda = std::chrono::ceil<milliseconds>(limite - reloj::now());
      if (queda.count() <= 0) break;
      pollfd p{ConnectionNumber(dpy_.get()), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(queda.count(), 0x7FFFFFFF)));
    }
    const bool hubo = cambio_;
    cambio_ = false;
    return hubo;
  }

  // After a change of the screen size the monitor is read again; a new rectangle takes new
  // images at once.
  void revisar_tamano() {
    tamano_cambiado_ = false;
    auto z = leer_zona();
    if (z && *z != zona_) {
      zona_ = *z;
      volver_a_crear_ya();
    }
  }

  std::expected<Imagen, std::string> copiar_shm() {
    Display* d = dpy_.get();
    // What is damaged now goes into this copy; damage after it wakes a later request.
    XDamageSubtract(d, dano_, None, None);
    XSync(d, False);
    leer_eventos();
    cambio_ = false;
    // A segment no image lent out is using; the server copies the screen straight into it.
    std::shared_ptr<Segmento> seg;
    for (auto& s : segmentos_)
      if (!s->prestado.load(std::memory_order_acquire)) {
        seg = s;
        break;
      }
    const bool suelto = !seg && segmentos_.size() >= SEGMENTOS;
    if (!seg) {
      auto nuevo = crear_segmento();
      if (!nuevo) return std::unexpected(nuevo.error());
      seg = std::move(*nuevo);
      if (!suelto) segmentos_.push_back(seg);
    }
    plataforma::x11::TrampaErrores trampa(d);
    const bool hecho = XShmGetImage(d, raiz_, seg->imagen, zona_.x, zona_.y, AllPlanes) && !trampa.error();
    Imagen im;
    im.ancho = zona_.ancho;
    im.alto = zona_.alto;
    im.bgra = true;
    im.opaca = true;
    if (hecho) {
      const std::size_t paso = std::size_t{im.ancho} * 4;
      if (std::size_t(seg->imagen->bytes_per_line) == paso) {
        seg->prestado.store(true, std::memory_order_relaxed);
        auto p = std::make_shared<PrestamoShm>();
        p->bytes = {reinterpret_cast<const std::uint8_t*>(seg->shm.shmaddr), paso * im.alto};
        p->segmento = seg;
        im.prestamo = std::move(p);
      } else {
        im.pixeles = empaquetar(seg->imagen->data, seg->imagen->bytes_per_line, im.ancho, im.alto, false);
      }
    }
    if (suelto) soltar_segmento(*seg);
    if (!hecho) return std::unexpected(fmt::format("XShmGetImage: {}", texto_error_x(d, trampa.error())));
    return im;
  }

  // A photo of the monitor as it is now, in R, G, B, A order; no image when it fails.
  Respuesta capturar_foto(milliseconds espera) {
    std::this_thread::sleep_for(std::min(espera, t_.pausa_foto));
    auto r = foto();
    if (!r) {
      registro::escribir(registro::Nivel::Debug, OBJETIVO,
                         fmt::format("tampoco salió una foto: {}", r.error().mostrar()));
      return std::optional<Imagen>();
    }
    return std::optional<Imagen>(std::move(*r));
  }

  Resultado<Imagen> foto() {
    Display* d = dpy_.get();
    leer_eventos();
    tamano_cambiado_ = false;
    auto z = leer_zona();
    if (!z) return std::unexpected(z.error());
    if (*z != zona_) {
      zona_ = *z;
      if (estado_ != EstadoDuplicacion::Pendiente) volver_a_crear_ya();
    }
    plataforma::x11::TrampaErrores trampa(d);
    XImage* x = XGetImage(d, raiz_, zona_.x, zona_.y, zona_.ancho, zona_.alto, AllPlanes, ZPixmap);
    const int e = trampa.error();
    if (!x || e) {
      if (x) XDestroyImage(x);
      return std::unexpected(ErrorNucleo::captura("XGetImage: " + texto_error_x(d, e)));
    }
    if (!formato_bgrx(x)) {
      const int bits = x->bits_per_pixel;
      XDestroyImage(x);
      return std::unexpected(
          ErrorNucleo::captura(fmt::format("formato de píxel no admitido ({} bits)", bits)));
    }
    Imagen im;
    im.ancho = zona_.ancho;
    im.alto = zona_.alto;
    im.bgra = false;
    im.opaca = true;
    im.pixeles = empaquetar(x->data, x->bytes_per_line, im.ancho, im.alto, true);
    XDestroyImage(x);
    return im;
  }

  plataforma::x11::Pantalla dpy_;
  Tiempos t_;
  Window raiz_ = 0;
  bool randr_ = false, monitores_ = false, damage_ = false;
  int randr_evento_ = 0, damage_evento_ = 0;

  escritorio::SeguidorEscritorio escritorio_;
  Zona zona_;
  EstadoDuplicacion estado_ = EstadoDuplicacion::Pendiente;
  std::vector<std::shared_ptr<Segmento>> segmentos_;
  Damage dano_ = 0;
  XserverRegion region_ = 0;
  bool cambio_ = false;
  bool tamano_cambiado_ = false;
  reloj::time_point proximo_intento_;
  milliseconds espera_reintento_{250};
  std::uint32_t intentos_fallidos_ = 0;
};

}  // namespace

Resultado<std::unique_ptr<FuenteCaptura>> iniciar_captura(const OpcionesCaptura& opciones) {
  auto d = plataforma::x11::abrir_pantalla(opciones.pantalla);
  if (!d)
    return std::unexpected(ErrorNucleo::captura(
        fmt::format("no se pudo abrir la pantalla X «{}»",
                    opciones.pantalla.empty() ? "$DISPLAY" : opciones.pantalla)));
  auto fuente = std::make_unique<CapturaX11>(std::move(d), opciones.tiempos);
  auto z = fuente->leer_zona();
  if (!z) return std::unexpected(z.error());
  fuente->arrancar(*z);
  return fuente;
}

Resultado<std::unique_ptr<FuenteCaptura>> iniciar_captura() { return iniciar_captura({}); }

ProveedorCaptura proveedor_captura(OpcionesCaptura opciones) {
  return std::make_shared<const FabricaCaptura>(
      [o = std::move(opciones)] { return iniciar_captura(o); });
}

}  // namespace nucleo::captura
