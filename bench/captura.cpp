// The host's frame pipeline on a 1920 x 1080 private Xvfb screen with changing content (a
// picture moving over text): capture, scaling, conversion and encoding, for H.264 and JPEG,
// and OpenH264's own encode time on the same frames. Prints frames per second and
// milliseconds per stage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nucleo/captura.h"
#include "nucleo/codificar.h"
#include "nucleo/codificar/h264.h"
#include "nucleo/codificar/imagen.h"

// Each codec is measured twice against a private X server. The first pass runs step by step on one
// thread: Escena paints a change, the capture source picks it up, and the scaler, the I420
// converter and the codec are timed separately into a Tiempos. The H.264 pass also keeps its
// converted frames and replays them through a bare OpenH264 encoder. The second pass runs capture
// on its own thread with one request ahead, while a painter thread keeps the screen moving. The
// server has to be up before any client connects, and it is stopped by its destructor after the
// clients declared later are gone.
extern char** environ;

namespace {

using reloj = std::chrono::steady_clock;
using namespace nucleo;

double ms(reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Xvfb on a display number of its own choosing.
struct Servidor {
  pid_t pid = -1;
  std::string pantalla;
  // Xvfb writes the number it picked and a newline to the pipe once it accepts clients, so the
  // read doubles as the wait for startup: "7\n" gives ":7". If nothing arrives, pantalla stays
  // shorter than two characters, which is what main tests for.
  Servidor(int w, int h) {
    int tubo[2];
    if (pipe(tubo) != 0) return;
    std::string fd = std::to_string(tubo[1]);
    std::string pant = fmt::format("{}x{}x24", w, h);
    const char* args[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", pant.c_str(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return;
    // The parent drops its copy of the write end so that the read below reaches end of file if
    // Xvfb exits without writing. With this copy open it would block forever.
    close(tubo[1]);
    char buf[32] = {};
    std::size_t n = 0;
    while (n < sizeof buf - 1 && read(tubo[0], buf + n, 1) == 1 && buf[n] != '\n') ++n;
    close(tubo[0]);
    buf[n] = 0;
    pantalla = std::string(":") + buf;
  }
  ~Servidor() {
    if (pid > 0) {
      // The waitpid after the signal collects the child, so no zombie or running server is left
      // behind.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Another client that keeps the screen changing: text everywhere, and a picture that moves.
class Escena {
 public:
  // The picture is drawn once into a pixmap on the server, so a later step only costs a copy
  // there. Its depth of 24 has to match the root window's for XCopyArea, and Servidor asks for
  // that depth.
  Escena(const std::string& pantalla, int w, int h) : d_(XOpenDisplay(pantalla.c_str())), w_(w), h_(h) {
    raiz_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, raiz_, 0, nullptr);
    foto_ = XCreatePixmap(d_, raiz_, 320, 240, 24);
    for (int y = 0; y < 240; y += 4)
      for (int x = 0; x < 320; x += 4) {
        // Red grows with x, green with y, and blue stays at 128: the block at (160, 120) gets 127,
        // 127, 128, that is 0x7F7F80.
        XSetForeground(d_, gc_, (unsigned long)((x * 255 / 320) << 16 | (y * 255 / 240) << 8 | 128));
        XFillRectangle(d_, foto_, gc_, x, y, 4, 4);
      }
    fondo();
  }
  ~Escena() {
    XFreePixmap(d_, foto_);
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  void fondo() {
    XSetForeground(d_, gc_, 0xF0F0F0);
    XFillRectangle(d_, raiz_, gc_, 0, 0, w_, h_);
    XSetForeground(d_, gc_, 0x202020);
    for (int y = 14; y < h_; y += 16) {
      std::string linea = fmt::format("{:4} Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud", y);
      XDrawString(d_, raiz_, gc_, 4, y, linea.c_str(), int(linea.size()));
    }
    XSync(d_, False);
  }
  // The position wraps inside the screen: at 1920 wide, step 67 gives 1608 % 1600 = 8. The screen
  // must be larger than 320 x 240, or the modulo has no valid divisor.
  void paso(int i) {
    const int x = (i * 24) % (w_ - 320), y = (i * 10) % (h_ - 240);
    XSetForeground(d_, gc_, 0xF0F0F0);
    // The old place is cleared before the copy because consecutive positions overlap, moving only
    // 24 by 10 pixels. The other order would wipe most of the new picture.
    XFillRectangle(d_, raiz_, gc_, x_, y_, 320, 240);
    XCopyArea(d_, foto_, raiz_, gc_, 0, 0, 320, 240, x, y);
    x_ = x;
    y_ = y;
    // Waiting for the server here means the change is already on screen when the caller starts
    // timing a capture.
    XSync(d_, False);
  }

 private:
  Display* d_;
  int w_, h_;
  Window raiz_;
  GC gc_;
  Pixmap foto_;
  int x_ = 0, y_ = 0;
};

// Sums in milliseconds over cuadros frames, turned into averages by imprimir. total holds capture
// plus the codec call only, since scaling and conversion are timed on an extra run of their own.
struct Tiempos {
  double captura = 0, escalado = 0, conversion = 0, codificacion = 0, solo_openh264 = 0;
  int cuadros = 0;
  double total = 0;
};

void imprimir(const char* nombre, const Tiempos& t) {
  const double n = t.cuadros;
  // 120 frames with a total of 2400 ms print as 50.0 frames per second.
  fmt::print("{}: {} cuadros, {:.1f} cuadros/s (captura + codificar, uno tras otro)\n", nombre,
             t.cuadros, n / (t.total / 1000.0));
  fmt::print("  captura {:.2f} ms  escalado {:.2f} ms  conversión {:.2f} ms  codificar {:.2f} ms\n",
             t.captura / n, t.escalado / n, t.conversion / n, t.codificacion / n);
  // Stays zero for JPEG, which has no bare encoder run, so these lines are skipped.
  if (t.solo_openh264 > 0) {
    const double previo = (t.captura + t.escalado + t.conversion) / n;
    fmt::print("  OpenH264 solo {:.2f} ms; captura + conversión + escalado = {:.0f} % de eso\n",
               t.solo_openh264 / n, 100.0 * previo / (t.solo_openh264 / n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int cuadros = argc > 1 ? std::atoi(argv[1]) : 120;
  Servidor xvfb(1920, 1080);
  if (xvfb.pantalla.size() < 2) {
    std::fprintf(stderr, "Xvfb no arrancó\n");
    return 1;
  }
  Escena escena(xvfb.pantalla, 1920, 1080);
  captura::OpcionesCaptura op;
  op.pantalla = xvfb.pantalla;
  auto fuente = captura::iniciar_captura(op);
  if (!fuente) {
    std::fprintf(stderr, "%s\n", fuente.error().mostrar().c_str());
    return 1;
  }
  (void)(*fuente)->siguiente_cuadro(std::chrono::milliseconds(0));

  for (std::uint8_t codec : {std::uint8_t{2}, std::uint8_t{1}}) {
    auto cod = codificar::crear_codificador(codec, {});
    codificar::Escalador escalador;
    Tiempos t;
    std::vector<std::vector<std::uint8_t>> yuvs;
    for (int i = 0; i < cuadros; ++i) {
      escena.paso(i + 1);
      auto t0 = reloj::now();
      auto r = (*fuente)->siguiente_cuadro(std::chrono::milliseconds(100));
      auto t1 = reloj::now();
      // A failed or empty capture adds neither time nor a frame, so the averages may cover fewer
      // frames than were asked for.
      if (!r || !*r) continue;
      captura::Imagen im = std::move(**r);
      // The stages on their own, on a copy of the same image.
      auto t2 = reloj::now();
      auto esc = escalador.escalar(1600, codec == 2, im);
      auto t3 = reloj::now();
      // I420 needs a full-size Y plane and two quarter-size colour planes: 1600 x 900 takes
      // 2,160,000 bytes.
      std::vector<std::uint8_t> yuv(std::size_t{esc->ancho} * esc->alto * 3 / 2);
      escalador.convertir_i420(esc->pixeles.data(), std::size_t{esc->ancho} * 4, esc->ancho,
                               esc->alto, im.bgra, yuv.data());
      auto t4 = reloj::now();
      // Kept outside the timed spans. At 1600 x 900, 120 frames hold about 259 MB until the
      // replay, so memory grows with the frame count argument.
      if (codec == 2) yuvs.push_back(std::move(yuv));
      auto t5 = reloj::now();
      // This call consumes the image, so it has to follow the separate scaling and conversion.
      auto salida = (*cod)->codificar(std::move(im));
      auto t6 = reloj::now();
      if (!salida) {
        std::fprintf(stderr, "%s\n", salida.error().mostrar().c_str());
        return 1;
      }
      t.captura += ms(t1 - t0);
      t.escalado += ms(t3 - t2);
      t.conversion += ms(t4 - t3);
      t.codificacion += ms(t6 - t5);
      t.total += ms(t1 - t0) + ms(t6 - t5);
      ++t.cuadros;
    }
    if (codec == 2 && !yuvs.empty()) {
      ISVCEncoder* enc = nullptr;
      WelsCreateSVCEncoder(&enc);
      SEncParamExt p;
      std::memset(&p, 0, sizeof p);
      enc->GetDefaultParams(&p);
      // The defaults are filled in first, then adjusted by the product's own function, and only
      // then handed to InitializeExt, so the bare encoder runs with settings from the same source.
      codificar::ajustar_parametros(p, 1600, 900, 3000000);
      enc->InitializeExt(&p);
      int nivel = WELS_LOG_QUIET;
      enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &nivel);
      long long sello = 0;
      for (auto& y : yuvs) {
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof pic);
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = 1600;
        pic.iPicHeight = 900;
        pic.iStride[0] = 1600;
        pic.iStride[1] = pic.iStride[2] = 800;
        pic.pData[0] = y.data();
        // The planes lie back to back: U starts at byte 1,440,000 and V at 1,800,000, each with
        // rows of 800 bytes.
        pic.pData[1] = y.data() + 1600 * 900;
        pic.pData[2] = pic.pData[1] + 800 * 450;
        pic.uiTimeStamp = sello += 33;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        auto a = reloj::now();
        enc->EncodeFrame(&pic, &info);
        // Only EncodeFrame is inside the span. Dividing by t.cuadros later is right because each
        // stored frame was also counted: a codec error ends the program.
        t.solo_openh264 += ms(reloj::now() - a);
      }
      enc->Uninitialize();
      WelsDestroySVCEncoder(enc);
    }
    imprimir(codec == 2 ? "H.264" : "JPEG", t);
  }

  // The frame loop's arrangement: the capture thread takes the next image while this one is
  // encoded, and the screen keeps changing on its own.
  std::atomic<bool> seguir{true};
  // The painter opens its own display connection instead of sharing escena's, so the two threads
  // never use one Xlib connection at once.
  std::thread pintor([&] {
    Escena otra(xvfb.pantalla, 1920, 1080);
    for (int i = 0; seguir; ++i) {
      otra.paso(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (std::uint8_t codec : {std::uint8_t{2}, std::uint8_t{1}}) {
    auto h = captura::arrancar_captura(captura::proveedor_captura(op));
    if (!h) return 1;
    auto pr = captura::primera_imagen(std::move(*h));
    if (!pr) return 1;
    auto& hilo = pr->first;
    auto cod = codificar::crear_codificador(codec, {});
    // One request is outstanding from here on. Each turn of the loop takes its answer and asks
    // again before encoding, which is what lets capture and encoding overlap. The last request is
    // still open when the loop ends, and the receive after the printout collects it.
    captura::pedir_imagen(hilo, std::chrono::milliseconds(100));
    int enviados = 0;
    const auto inicio = reloj::now();
    while (enviados < cuadros) {
      auto r = captura::recibir_imagen(hilo);
      captura::pedir_imagen(hilo, std::chrono::milliseconds(100));
      if (!r) return 1;
      // No image came within the wait. The next request is already made, so the loop just goes
      // back to receive it.
      if (!*r) continue;
      auto salida = (*cod)->codificar(std::move(**r));
      if (!salida) return 1;
      // Only frames for which the codec returned output count towards the target.
      if (*salida) ++enviados;
    }
    const double seg = ms(reloj::now() - inicio) / 1000.0;
    fmt::print("{} con el hilo de captura: {:.1f} cuadros/s\n", codec == 2 ? "H.264" : "JPEG",
               enviados / seg);
    (void)captura::recibir_imagen(hilo);
  }
  seguir = false;
  pintor.join();
  return 0;
}
