// The fast scaler and conversion give the same bytes as the reference implementation, at every
// instruction level the processor has, on one thread and on several, with one scaler kept
// across every size of the table (its weights and buffers carry over from one size to the next).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "nucleo/codificar/imagen.h"
#include "tests/codificar/referencia.h"

namespace {

using nucleo::captura::Imagen;
using namespace nucleo::codificar;

struct Caso {
  std::uint32_t w, h, nw, nh;
  bool grande = false;  // only at the best level: the reference takes a while
};

// Odd sizes leave remainders in every vector loop; upscales, one-direction scales, tiny and
// extreme ratios reach the edges of the weights.
const Caso CASOS[] = {
    {1920, 1080, 1600, 900},  {2560, 1440, 1600, 900}, {3840, 2160, 1600, 900, true},
    {1001, 333, 777, 258},    {1003, 17, 997, 9},      {1920, 1080, 1600, 1080},
    {1920, 1080, 1920, 900},  {640, 480, 1280, 960},   {100, 300, 300, 100},
    {7, 5, 2, 2},             {1, 1, 3, 3},            {3, 2, 1, 1},
    {5000, 3, 1000, 1},       {33, 9, 32, 8},
};

std::vector<std::uint8_t> al_azar(std::size_t n, bool opaca, unsigned semilla) {
  std::mt19937 gen(semilla);
  std::vector<std::uint8_t> px(n);
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t v = gen();
    std::memcpy(&px[i], &v, std::min<std::size_t>(4, n - i));
  }
  for (std::size_t i = 3; i < n; i += 4) {
    if (opaca) px[i] = 0xFF;
    else if (i % 28 == 3) px[i] = 0;  // some fully transparent pixels as well
  }
  return px;
}

std::vector<Simd> niveles() {
  std::vector<Simd> v{Simd::Ninguna};
  if (simd_disponible() >= Simd::Sse41) v.push_back(Simd::Sse41);
  if (simd_disponible() >= Simd::Avx2) v.push_back(Simd::Avx2);
  return v;
}

// One scaler per level, on one thread and with helpers, each kept through a whole table.
struct Escaladores {
  struct Uno {
    Simd simd;
    unsigned ayudantes;
    Escalador e;
  };
  std::vector<Uno> todos;
  Escaladores() {
    for (Simd s : niveles())
      for (unsigned a : {0u, 3u}) todos.push_back({s, a, Escalador({s, a})});
  }
};

TEST(EscaladorRapido, RemuestreaIgualQueLaReferencia) {
  Escaladores es;
  for (const Caso& c : CASOS) {
    for (bool opaca : {true, false}) {
      const auto px = al_azar(std::size_t{c.w} * c.h * 4, opaca, c.w * 31 + c.h);
      const auto esperado = referencia::remuestrear(px, c.w, c.h, c.nw, c.nh);
      for (auto& [s, ayudantes, e] : es.todos) {
        if (c.grande && s != simd_disponible()) continue;
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.nw << "x" << c.nh
                                          << " simd " << int(s) << " ayudantes " << ayudantes
                                          << (opaca ? " opaca" : " con alfa"));
        // An opaque image both as the capture vouches for it and as found by looking.
        for (bool avalada : opaca ? std::vector{true, false} : std::vector{false}) {
          auto r = e.remuestrear(px, c.w, c.h, c.nw, c.nh, avalada);
          ASSERT_TRUE(r);
          ASSERT_EQ(std::vector<std::uint8_t>(r->begin(), r->end()), esperado);
        }
      }
    }
  }
}

TEST(EscaladorRapido, EscalaYConvierteIgualQueLaReferencia) {
  // Through the H.264 path: even target sizes, with a crop within one pixel and an image kept
  // at its size among them.
  struct Entrada {
    std::uint32_t w, h, maximo;
  };
  const Entrada entradas[] = {{1920, 1080, 1600}, {1365, 767, 1600}, {1366, 768, 1600},
                              {1001, 333, 777},   {38, 6, 64},       {3, 3, 1600},
                              {7, 5, 3}};
  Escaladores es;
  for (const Entrada& en : entradas) {
    for (auto [bgra, opaca] : {std::pair{true, true}, {false, true}, {true, false}}) {
      Imagen im;
      im.ancho = en.w;
      im.alto = en.h;
      im.bgra = bgra;
      im.opaca = opaca;
      im.pixeles = al_azar(std::size_t{en.w} * en.h * 4, opaca, en.w + en.h);
      const auto [w, h] = tamano_destino(en.w, en.h, en.maximo, true);
      std::vector<std::uint8_t> escalada;
      if (w + 1 >= en.w && h + 1 >= en.h && w <= en.w && h <= en.h) {
        for (std::uint32_t y = 0; y < h; ++y)
          escalada.insert(escalada.end(), im.pixeles.begin() + std::size_t{y} * en.w * 4,
                          im.pixeles.begin() + (std::size_t{y} * en.w + w) * 4);
      } else {
        escalada = referencia::remuestrear(im.pixeles, en.w, en.h, w, h);
      }
      std::vector<std::uint8_t> esperado(std::size_t{w} * h * 3 / 2);
      referencia::convertir_i420(escalada.data(), w, h, bgra, esperado.data());
      for (auto& [s, ayudantes, e] : es.todos) {
        SCOPED_TRACE(::testing::Message() << en.w << "x" << en.h << " max " << en.maximo
                                          << " simd " << int(s) << " ayudantes " << ayudantes
                                          << " bgra " << bgra << " opaca " << opaca);
        std::vector<std::uint8_t> yuv;
        auto r = e.escalar_i420(en.maximo, im, yuv);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::make_pair(w, h));
        ASSERT_EQ(yuv, esperado);
      }
    }
  }
}

TEST(EscaladorRapido, ConvierteIgualQueLaReferencia) {
  // Widths around the vector blocks (8 and 16 pixels).
  for (Simd s : niveles()) {
    Escalador e({s, 3});
    for (auto [w, h] : {std::pair{2u, 2u}, {14u, 4u}, {16u, 2u}, {18u, 6u}, {46u, 10u},
                        {1600u, 900u}}) {
      for (bool bgra : {true, false}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " simd " << int(s) << " bgra " << bgra);
        const auto px = al_azar(std::size_t{w} * h * 4, false, w * h);
        std::vector<std::uint8_t> esperado(std::size_t{w} * h * 3 / 2), yuv(esperado.size());
        referencia::convertir_i420(px.data(), w, h, bgra, esperado.data());
        e.convertir_i420(px.data(), std::size_t{w} * 4, w, h, bgra, yuv.data());
        ASSERT_EQ(yuv, esperado);
      }
    }
  }
}

}  // namespace
