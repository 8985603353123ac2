#include "nucleo/codificar/imagen.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using nucleo::captura::Imagen;
using namespace nucleo::codificar;

Imagen lisa(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  Imagen im;
  im.ancho = w;
  im.alto = h;
  im.pixeles.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < im.pixeles.size(); i += 4)
    std::copy(px.begin(), px.end(), im.pixeles.begin() + i);
  return im;
}

struct Color {
  std::uint8_t r, g, b, y, u, v;
};

// Values worked out by hand from the BT.601 integer formulas (shifts round towards minus
// infinity).
TEST(ConversionI420, ColoresPurosDanLosValoresDeLaFormula) {
  const Color tabla[] = {
      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128},
      {255, 0, 0, 81, 90, 239},     {0, 255, 0, 144, 54, 34},
      {0, 0, 255, 40, 239, 110},    {128, 128, 128, 126, 128, 128},
      {10, 200, 30, 122, 81, 56},
  };
  for (const auto& c : tabla) {
    for (bool bgra : {true, false}) {
      auto im = bgra ? lisa(2, 2, {c.b, c.g, c.r, 0xFF}) : lisa(2, 2, {c.r, c.g, c.b, 0xFF});
      std::uint8_t yuv[6];
      convertir_i420(im.pixeles.data(), 2, 2, bgra, yuv);
      SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b)
                                        << " bgra=" << bgra);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(yuv[i], c.y);
      EXPECT_EQ(yuv[4], c.u);
      EXPECT_EQ(yuv[5], c.v);
    }
  }
}

TEST(ConversionI420, CromaPromediaCadaBloqueConRedondeo) {
  // R over the block: 0, 1, 1, 1 -> (3 + 2) >> 2 = 1; G and B zero.
  Imagen im;
  im.ancho = 2;
  im.alto = 2;
  im.bgra = false;
  im.pixeles = {0, 0, 0, 255, 1, 0, 0, 255, 1, 0, 0, 255, 1, 0, 0, 255};
  std::uint8_t yuv[6];
  convertir_i420(im.pixeles.data(), 2, 2, false, yuv);
  EXPECT_EQ(yuv[4], 128 + ((-38 * 1) >> 8));  // 127: a negative sum rounds down
  EXPECT_EQ(yuv[5], 128 + ((112 * 1) >> 8));  // 128
}

TEST(ConversionI420, ImagenAlAzarIgualALaFormulaPixelAPixel) {
  // 38 wide: whole steps of the vector path and a remainder of single blocks.
  const std::uint32_t w = 38, h = 6;
  std::mt19937 gen(7);
  std::vector<std::uint8_t> px(w * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(gen());
  for (bool bgra : {true, false}) {
    SCOPED_TRACE(bgra ? "bgra" : "rgba");
    std::vector<std::uint8_t> yuv(w * h * 3 / 2);
    convertir_i420(px.data(), w, h, bgra, yuv.data());
    const int ir = bgra ? 2 : 0, ib = bgra ? 0 : 2;
    auto c = [&](std::uint32_t x, std::uint32_t y, int k) { return int(px[(y * w + x) * 4 + k]); };
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(yuv[y * w + x],
                  16 + ((66 * c(x, y, ir) + 129 * c(x, y, 1) + 25 * c(x, y, ib)) >> 8));
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        int m[3];
        for (int k = 0; k < 3; ++k)
          m[k] = (c(2 * x, 2 * y, k) + c(2 * x + 1, 2 * y, k) + c(2 * x, 2 * y + 1, k) +
                  c(2 * x + 1, 2 * y + 1, k) + 2) >> 2;
        const int r = m[ir], g = m[1], b = m[ib];
        ASSERT_EQ(yuv[w * h + y * (w / 2) + x], 128 + ((-38 * r - 74 * g + 112 * b) >> 8));
        ASSERT_EQ(yuv[w * h * 5 / 4 + y * (w / 2) + x], 128 + ((112 * r - 94 * g - 18 * b) >> 8));
      }
  }
}

TEST(TamanoDestino, Ejemplos) {
  struct Caso {
    std::uint32_t w, h, max;
    bool par;
    std::uint32_t ew, eh;
  };
  const Caso casos[] = {
      {1920, 1080, 1600, true, 1600, 900}, {1920, 1080, 1600, false, 1600, 900},
      {2560, 1440, 1600, true, 1600, 900}, {1366, 768, 1600, true, 1366, 768},
      {1920, 1080, 100, false, 100, 56},   {1920, 1080, 100, true, 100, 56},
      {1365, 767, 1600, true, 1364, 766},  {1365, 767, 1600, false, 1365, 767},
      {1, 1, 1600, true, 2, 2},            {5000, 3, 1000, false, 1000, 1},
      {5000, 3, 1000, true, 1000, 2},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(tamano_destino(c.w, c.h, c.max, c.par), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h << " max " << c.max << " par " << c.par;
  }
}

TEST(EscalarCuadro, MismoTamanoEsUnaVistaSinCopia) {
  auto im = lisa(1366, 768, {1, 2, 3, 255});
  auto e = escalar_cuadro(1600, true, im);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pixeles.data(), im.pixeles.data());
  EXPECT_TRUE(e->propio.empty());
}

TEST(EscalarCuadro, AUnPixelRecortaSinRemuestrear) {
  Imagen im;
  im.ancho = 1365;
  im.alto = 767;
  im.pixeles.resize(std::size_t{1365} * 767 * 4);
  for (std::size_t i = 0; i < im.pixeles.size(); ++i) im.pixeles[i] = static_cast<std::uint8_t>(i * 7);
  auto e = escalar_cuadro(1600, true, im);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->ancho, 1364u);
  ASSERT_EQ(e->alto, 766u);
  ASSERT_EQ(e->pixeles.size(), std::size_t{1364} * 766 * 4);
  for (std::uint32_t y = 0; y < 766; y += 55)
    for (std::uint32_t x = 0; x < 1364; x += 31)
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(e->pixeles[(y * 1364 + x) * 4 + k], im.pixeles[(y * 1365 + x) * 4 + k]);
}

TEST(EscalarCuadro, ReduceAlTamanoPedidoYConservaColoresLisos) {
  struct Caso {
    std::uint32_t w, h, max;
    bool par;
    std::uint32_t ew, eh;
  };
  // Odd sizes leave remainders in every vector loop.
  for (auto c : {Caso{1920, 1080, 1600, true, 1600, 900}, Caso{1001, 333, 777, false, 777, 258},
                 Caso{7, 5, 3, true, 2, 2}}) {
    auto im = lisa(c.w, c.h, {10, 100, 200, 255});
    auto e = escalar_cuadro(c.max, c.par, im);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ancho, c.ew);
    EXPECT_EQ(e->alto, c.eh);
    ASSERT_EQ(e->pixeles.size(), std::size_t{c.ew} * c.eh * 4);
    for (std::size_t i = 0; i < e->pixeles.size(); i += 4) {
      ASSERT_EQ(e->pixeles[i], 10);
      ASSERT_EQ(e->pixeles[i + 1], 100);
      ASSERT_EQ(e->pixeles[i + 2], 200);
      ASSERT_EQ(e->pixeles[i + 3], 255);
    }
  }
}

TEST(EscalarCuadro, MitadDeAnchoPromediaVecinosBilineal) {
  // 4 -> 2 columns: the bilinear filter widened to 2 source pixels gives weights 3:3:1 for
  // the first output (source columns 0, 1, 2) and 1:3:3 for the second (1, 2, 3).
  Imagen im;
  im.ancho = 4;
  im.alto = 1;
  im.pixeles = {0, 0, 0, 255, 70, 0, 0, 255, 140, 0, 0, 255, 210, 0, 0, 255};
  auto e = remuestrear(im.pixeles, 4, 1, 2, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[0], 50);   // (0*3 + 70*3 + 140) / 7
  EXPECT_EQ((*e)[4], 160);  // (70 + 140*3 + 210*3) / 7
  EXPECT_EQ((*e)[3], 255);
  // The same along a column.
  auto v = remuestrear(im.pixeles, 1, 4, 1, 2);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 50);
  EXPECT_EQ((*v)[4], 160);
}

TEST(EscalarCuadro, AlfaPremultiplicadoNoTineConColoresTransparentes) {
  // Transparent red beside opaque blue: the red must not bleed into the result.
  Imagen im;
  im.ancho = 4;
  im.alto = 2;
  im.pixeles = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255,
                255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255};
  auto e = remuestrear(im.pixeles, 4, 2, 2, 1);
  ASSERT_TRUE(e);
  for (int x = 0; x < 2; ++x) {
    EXPECT_EQ((*e)[x * 4 + 0], 0) << x;
    EXPECT_EQ((*e)[x * 4 + 2], 255) << x;
    EXPECT_GT((*e)[x * 4 + 3], 0) << x;
    EXPECT_LT((*e)[x * 4 + 3], 255) << x;
  }
}

TEST(EscalarCuadro, BufferCortoEsErrorDeCodificacion) {
  auto im = lisa(100, 100, {0, 0, 0, 255});
  im.pixeles.resize(100);
  for (std::uint32_t max : {50u, 1600u}) {
    auto e = escalar_cuadro(max, false, im);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().tipo, nucleo::ErrorNucleo::Tipo::Codificacion);
  }
}

}  // namespace
