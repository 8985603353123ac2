#include "nucleo/codificar.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <cstring>

#include "nucleo/codificar/imagen.h"

namespace {

using nucleo::ErrorNucleo;
using nucleo::captura::Imagen;
using namespace nucleo::codificar;

// A test picture: coloured blocks and a moving bar, in BGRA or RGBA.
Imagen dibujo(std::uint32_t w, std::uint32_t h, int paso, bool bgra = true) {
  Imagen im;
  im.ancho = w;
  im.alto = h;
  im.bgra = bgra;
  im.pixeles.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t r = (x / 64) % 2 ? 220 : 30, g = (y / 48) % 2 ? 180 : 60, b = 120;
      if (x >= std::uint32_t(paso * 16) % w && x < std::uint32_t(paso * 16) % w + 40) r = g = b = 250;
      std::uint8_t* p = &im.pixeles[(std::size_t{y} * w + x) * 4];
      p[0] = bgra ? b : r;
      p[1] = g;
      p[2] = bgra ? r : b;
      p[3] = 255;
    }
  return im;
}

std::vector<std::uint8_t> i420(const Imagen& im) {
  std::vector<std::uint8_t> yuv(std::size_t{im.ancho} * im.alto * 3 / 2);
  convertir_i420(im.pixeles.data(), im.ancho, im.alto, im.bgra, yuv.data());
  return yuv;
}

// NAL unit types of an Annex B access unit.
std::vector<int> tipos_nal(const std::vector<std::uint8_t>& d) {
  std::vector<int> t;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      t.push_back(d[i + 3] & 0x1F);
      i += 3;
    }
  return t;
}

bool tiene(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// OpenH264's own decoder, as an independent reader of the stream.
class Decodificador {
 public:
  Decodificador() {
    EXPECT_EQ(WelsCreateDecoder(&dec_), 0);
    SDecodingParam p;
    std::memset(&p, 0, sizeof p);
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(dec_->Initialize(&p), 0);
  }
  ~Decodificador() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  struct Cuadro {
    int ancho = 0, alto = 0;
    std::vector<std::uint8_t> yuv;
  };
  std::optional<Cuadro> decodificar(const std::vector<std::uint8_t>& d) {
    unsigned char* planos[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    auto rc = dec_->DecodeFrameNoDelay(d.data(), static_cast<int>(d.size()), planos, &info);
    if (rc != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
    Cuadro c;
    c.ancho = info.UsrData.sSystemBuffer.iWidth;
    c.alto = info.UsrData.sSystemBuffer.iHeight;
    const int s0 = info.UsrData.sSystemBuffer.iStride[0], s1 = info.UsrData.sSystemBuffer.iStride[1];
    for (int y = 0; y < c.alto; ++y) c.yuv.insert(c.yuv.end(), planos[0] + y * s0, planos[0] + y * s0 + c.ancho);
    for (int k = 1; k < 3; ++k)
      for (int y = 0; y < c.alto / 2; ++y)
        c.yuv.insert(c.yuv.end(), planos[k] + y * s1, planos[k] + y * s1 + c.ancho / 2);
    return c;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

double diferencia_media(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double s = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += std::abs(int(a[i]) - int(b[i]));
  return s / double(a.size());
}

CuadroVideo video(nucleo::Resultado<std::optional<CuadroCodificado>> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().mostrar());
  EXPECT_TRUE(r && *r);
  if (!r || !*r) return {};
  auto* v = std::get_if<CuadroVideo>(&**r);
  EXPECT_NE(v, nullptr);
  return v ? *v : CuadroVideo{};
}

std::unique_ptr<Codificador> h264(ParametrosCodificador p = {}) {
  auto c = crear_codificador(2, p);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(H264, FlujoDecodificableConClavesAlEmpezarAlPedirYAlCambiarDeTamano) {
  auto cod = h264();
  Decodificador dec;

  // First frame: IDR with its parameter sets; 1920 wide goes out at 1600 x 900.
  auto v = video(cod->codificar(dibujo(1920, 1080, 0)));
  auto t = tipos_nal(v.datos);
  EXPECT_TRUE(v.clave);
  EXPECT_TRUE(tiene(t, 7) && tiene(t, 8) && tiene(t, 5));
  auto d = dec.decodificar(v.datos);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ancho, 1600);
  EXPECT_EQ(d->alto, 900);
  Imagen ref;
  ref.ancho = 1600;
  ref.alto = 900;
  auto esc = escalar_cuadro(1600, true, dibujo(1920, 1080, 0));
  ref.pixeles.assign(esc->pixeles.begin(), esc->pixeles.end());
  EXPECT_LT(diferencia_media(d->yuv, i420(ref)), 3.0);

  // A changed picture: an ordinary frame.
  v = video(cod->codificar(dibujo(1920, 1080, 1)));
  EXPECT_FALSE(v.clave);
  EXPECT_FALSE(tiene(tipos_nal(v.datos), 5));
  ASSERT_TRUE(dec.decodificar(v.datos));

  // A key-frame request waits through unchanged pictures for the next changed one.
  cod->forzar_cuadro_clave();
  auto nada = cod->codificar(dibujo(1920, 1080, 1));
  ASSERT_TRUE(nada);
  EXPECT_FALSE(*nada);
  v = video(cod->codificar(dibujo(1920, 1080, 2)));
  EXPECT_TRUE(v.clave);
  EXPECT_TRUE(tiene(tipos_nal(v.datos), 5));
  ASSERT_TRUE(dec.decodificar(v.datos));

  // A new screen size: reconfigured in place, an IDR with new parameter sets.
  for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{1365u, 767u}}) {
    auto im = dibujo(w, h, 3);
    v = video(cod->codificar(im));
    t = tipos_nal(v.datos);
    EXPECT_TRUE(v.clave);
    EXPECT_TRUE(tiene(t, 7) && tiene(t, 8) && tiene(t, 5));
    d = dec.decodificar(v.datos);
    ASSERT_TRUE(d);
    // 1365 x 767 is cropped to even 1364 x 766.
    EXPECT_EQ(d->ancho, int(w & ~1u));
    EXPECT_EQ(d->alto, int(h & ~1u));
    Imagen rec;
    rec.ancho = w & ~1u;
    rec.alto = h & ~1u;
    auto e = escalar_cuadro(1600, true, im);
    rec.pixeles.assign(e->pixeles.begin(), e->pixeles.end());
    EXPECT_LT(diferencia_media(d->yuv, i420(rec)), 3.0);
  }
}

TEST(H264, RgbaYBgraDanLaMismaImagen) {
  Decodificador a, b;
  auto ca = h264(), cb = h264();
  auto da = a.decodificar(video(ca->codificar(dibujo(640, 480, 0, true))).datos);
  auto db = b.decodificar(video(cb->codificar(dibujo(640, 480, 0, false))).datos);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->yuv, db->yuv);
}

TEST(H264, TasaDesbordadaFallaEnLaPrimeraImagen) {
  for (std::uint32_t kbps : {2147484u, 5000000u}) {
    auto cod = h264({1600, kbps, 60});
    auto r = cod->codificar(dibujo(64, 64, 0));
    ASSERT_FALSE(r) << kbps;
    EXPECT_EQ(r.error().tipo, ErrorNucleo::Tipo::Codificacion);
  }
}

TEST(H264, ResolucionDemasiadoGrande) {
  auto cod = h264({8000, 3000, 60});
  auto r = cod->codificar(dibujo(3842, 16, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            ErrorNucleo::codificacion(
                "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
}

struct JpegLeido {
  int ancho = 0, alto = 0, sub = -1;
  std::vector<std::uint8_t> rgb;
};

JpegLeido leer_jpeg(const std::vector<std::uint8_t>& j) {
  JpegLeido l;
  tjhandle tj = tjInitDecompress();
  int espacio = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, j.data(), j.size(), &l.ancho, &l.alto, &l.sub, &espacio), 0);
  l.rgb.resize(std::size_t(l.ancho) * l.alto * 3);
  EXPECT_EQ(tjDecompress2(tj, j.data(), j.size(), l.rgb.data(), l.ancho, 0, l.alto, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return l;
}

std::vector<std::uint8_t> jpeg(Codificador& c, Imagen im) {
  auto r = c.codificar(std::move(im));
  EXPECT_TRUE(r && *r);
  if (!r || !*r) return {};
  auto* j = std::get_if<CuadroJpeg>(&**r);
  EXPECT_NE(j, nullptr);
  return j ? j->datos : std::vector<std::uint8_t>{};
}

TEST(Jpeg, TamanoSubmuestreoYColores) {
  struct Caso {
    std::uint8_t calidad;
    int sub;
  };
  for (auto c : {Caso{89, TJSAMP_420}, Caso{90, TJSAMP_444}, Caso{0, TJSAMP_420},
                 Caso{255, TJSAMP_444}}) {
    for (bool bgra : {true, false}) {
      auto cod = crear_codificador(1, {1600, 3000, c.calidad});
      ASSERT_TRUE(cod);
      auto l = leer_jpeg(jpeg(**cod, dibujo(1920, 1080, 0, bgra)));
      EXPECT_EQ(l.ancho, 1600);
      EXPECT_EQ(l.alto, 900);
      EXPECT_EQ(l.sub, c.sub) << int(c.calidad);
      // Block (x 64..127, y 48..95) of the source is R 220, G 180, B 120; at 1600/1920 its
      // middle sits near (79, 59).
      const std::uint8_t* p = &l.rgb[(59 * 1600 + 79) * 3];
      const int tol = c.calidad == 0 ? 60 : 12;
      EXPECT_NEAR(p[0], 220, tol);
      EXPECT_NEAR(p[1], 180, tol);
      EXPECT_NEAR(p[2], 120, tol);
    }
  }
}

TEST(Codificadores, ImagenSinCambiosNoDaNada) {
  for (std::uint8_t codec : {1, 2}) {
    auto cod = crear_codificador(codec, {});
    ASSERT_TRUE(cod);
    auto primero = (*cod)->codificar(dibujo(320, 240, 0));
    ASSERT_TRUE(primero && *primero);
    auto r = (*cod)->codificar(dibujo(320, 240, 0));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << int(codec);
    // Same bytes under another size: still the same bytes, so nothing.
    auto otra = dibujo(320, 240, 0);
    otra.ancho = 240;
    otra.alto = 320;
    r = (*cod)->codificar(std::move(otra));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << int(codec);
  }
}

TEST(Codificadores, EleccionSegunLosCodecsDelVisor) {
  struct Caso {
    std::uint8_t codecs, esperado;
  };
  for (auto c : {Caso{3, 2}, Caso{2, 2}, Caso{1, 1}, Caso{0, 1}}) {
    auto [codec, cod] = elegir_codificador(c.codecs, {});
    EXPECT_EQ(codec, c.esperado) << int(c.codecs);
    ASSERT_TRUE(cod);
    auto r = cod->codificar(dibujo(64, 64, 0));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::holds_alternative<CuadroVideo>(**r), c.esperado == 2);
  }
}

}  // namespace
