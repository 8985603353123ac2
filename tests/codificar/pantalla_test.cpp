// Real screens through both encoders: what the host sends decodes to what was on the screen.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>
// Xlib after gtest: its None macro would clash with gtest's own None.
#include <X11/Xlib.h>

#include <cstring>

#include "nucleo/captura.h"
#include "nucleo/codificar.h"
#include "tests/fixtures/xvfb.h"

namespace {

using namespace nucleo;
using namespace std::chrono_literals;

void pintar(const std::string& pantalla) {
  Display* d = XOpenDisplay(pantalla.c_str());
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0x204060);
  XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 1920, 1080);
  XSetForeground(d, gc, 0xE0C020);  // R 224, G 192, B 32
  XFillRectangle(d, DefaultRootWindow(d), gc, 960, 540, 400, 300);
  XSync(d, False);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// R, G, B of the decoded picture at (x, y) of a 1600 x 900 frame.
std::array<int, 3> leer_jpeg(const std::vector<std::uint8_t>& j, int x, int y) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, esp = 0;
  tjDecompressHeader3(tj, j.data(), j.size(), &w, &h, &sub, &esp);
  EXPECT_EQ(w, 1600);
  EXPECT_EQ(h, 900);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  tjDecompress2(tj, j.data(), j.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  const std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
  return {p[0], p[1], p[2]};
}

// Y, U, V of the decoded picture at (x, y).
std::array<int, 3> leer_h264(const std::vector<std::uint8_t>& datos, int x, int y) {
  ISVCDecoder* dec = nullptr;
  WelsCreateDecoder(&dec);
  SDecodingParam p;
  std::memset(&p, 0, sizeof p);
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&p);
  unsigned char* planos[3] = {};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  dec->DecodeFrameNoDelay(datos.data(), int(datos.size()), planos, &info);
  std::array<int, 3> r{-1, -1, -1};
  if (info.iBufferStatus == 1) {
    EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, 1600);
    EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, 900);
    const int s0 = info.UsrData.sSystemBuffer.iStride[0], s1 = info.UsrData.sSystemBuffer.iStride[1];
    r = {planos[0][y * s0 + x], planos[1][(y / 2) * s1 + x / 2], planos[2][(y / 2) * s1 + x / 2]};
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  return r;
}

TEST(PantallaCodificada, LaPantallaRealLlegaIgualPorH264YPorJpeg) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "fotos");
    fixtures::Xvfb x(1920, 1080,
                     shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    pintar(x.pantalla());
    captura::OpcionesCaptura o;
    o.pantalla = x.pantalla();
    o.tiempos.pausa_foto = 0ms;
    auto h = captura::arrancar_captura(captura::proveedor_captura(o));
    ASSERT_TRUE(h) << h.error().mostrar();
    auto pr = captura::primera_imagen(std::move(*h));
    ASSERT_TRUE(pr) << pr.error().mostrar();
    EXPECT_EQ(pr->second.bgra, shm);

    // (960, 540) of the screen is (800, 450) of the frame; look inside the rectangle.
    for (std::uint8_t codec : {std::uint8_t{1}, std::uint8_t{2}}) {
      auto cod = codificar::crear_codificador(codec, {});
      ASSERT_TRUE(cod);
      auto r = (*cod)->codificar(pr->second);
      ASSERT_TRUE(r && *r);
      if (codec == 1) {
        auto c = leer_jpeg(std::get<codificar::CuadroJpeg>(**r).datos, 900, 550);
        EXPECT_NEAR(c[0], 224, 8);
        EXPECT_NEAR(c[1], 192, 8);
        EXPECT_NEAR(c[2], 32, 8);
      } else {
        // BT.601 of (224, 192, 32): Y 173, U 53, V 153.
        auto c = leer_h264(std::get<codificar::CuadroVideo>(**r).datos, 900, 550);
        EXPECT_NEAR(c[0], 173, 4);
        EXPECT_NEAR(c[1], 53, 4);
        EXPECT_NEAR(c[2], 153, 4);
      }
    }
  }
}

}  // namespace
