/*
 * Scales 4-byte pixel images with a bilinear filter in fixed point and converts them to I420. A
 * frame first gets its target size, then is passed through, cropped or resampled. To resample, the
 * calling thread checks the input and prepares weights, tables and buffers; bands of rows are then
 * shared among threads, and each band goes through the passes its sizes need, the division by
 * alpha unless opaque and, if asked for, the conversion. Weights, buffers and threads stay in the
 * state of Escalador, so later calls overwrite a result that views its buffer.
 */
#include "nucleo/codificar/imagen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include <fmt/format.h>

#include "nucleo/codificar/reparto.h"
#include "nucleo/codificar/simd.h"

namespace nucleo::codificar {

std::pair<std::uint32_t, std::uint32_t> tamano_destino(std::uint32_t ancho, std::uint32_t alto,
                                                       std::uint32_t ancho_maximo, bool par) {
  std::uint32_t w = ancho, h = alto;
  if (ancho > ancho_maximo) {
    w = ancho_maximo;
    // The product needs 64 bits for large images. 1366 x 768 limited to 1280 gives 1280 * 768 /
    // 1366 = 719, and 718 once made even.
    h = static_cast<std::uint32_t>(std::uint64_t{ancho_maximo} * alto / ancho);
    h = std::max<std::uint32_t>(h, 1);
  }
  if (par) {
    // Clearing the low bit rounds down to even; the floor of 2 turns a side of 1 into 2, so here
    // the target can exceed the source.
    w = std::max<std::uint32_t>(w & ~1u, 2);
    h = std::max<std::uint32_t>(h & ~1u, 2);
  }
  return {w, h};
}

Simd simd_disponible() {
  static const Simd s = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Simd::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return Simd::Sse41;
    return Simd::Ninguna;
  }();
  return s;
}

namespace {

using simd::PRECISION;

// Output rows scaled and converted together, so they are still in the cache when converted;
// even, for the 2 x 2 blocks of I420.
constexpr std::uint32_t FILAS_BANDA = 16;
// Below this many output pixels the helper threads cost more than they save.
constexpr std::size_t PIXELES_REPARTO = 256 * 1024;

// Fixed-point weights of a one-dimensional bilinear convolution: for output i, `cuenta[i]`
// weights starting at source index `inicio[i]`, stored `ventana` apart.
struct Pesos {
  std::vector<std::int16_t> k;
  std::vector<std::uint32_t> inicio, cuenta;
  std::uint32_t ventana = 0;
  // The same weights two by two, (k[j+1] << 16) | k[j], (ventana + 1) / 2 per output.
  std::vector<std::int32_t> pares;
  std::uint32_t por_salida() const { return (ventana + 1) / 2; }
};

// Each output's weights come from a triangle centred on its position in the source, normalised and
// rounded to 14 bits. Going from 4 to 2 pixels, output 0 is centred at 1.0 and reads sources 0 to
// 2 with 0.75, 0.75 and 0.25; divided by 1.75 these become 7022, 7022 and 2341. `salida` must not
// be 0.
Pesos preparar_pesos(std::uint32_t entrada, std::uint32_t salida) {
  const double escala = double(entrada) / double(salida);
  // Enlarging keeps the triangle one source pixel wide on each side; shrinking widens it with the
  // scale, so no source pixel is skipped.
  const double fescala = std::max(escala, 1.0);
  const double soporte = 1.0 * fescala;  // the bilinear filter reaches one source pixel
  Pesos p;
  p.ventana = static_cast<std::uint32_t>(std::ceil(soporte)) * 2 + 1;
  p.k.assign(std::size_t{p.ventana} * salida, 0);
  p.inicio.resize(salida);
  p.cuenta.resize(salida);
  std::vector<double> w(p.ventana);
  for (std::uint32_t i = 0; i < salida; ++i) {
    const double centro = (i + 0.5) * escala;
    // Adding 0.5 before the cast rounds to the nearest pixel edge, and the clamps to 0 and
    // `entrada` cut the window at the image border.
    const auto minimo = static_cast<std::int64_t>(std::max(centro - soporte + 0.5, 0.0));
    auto maximo = std::min<std::int64_t>(static_cast<std::int64_t>(centro + soporte + 0.5),
                                         entrada);
    std::int64_t n = std::min<std::int64_t>(maximo - minimo, p.ventana);
    double suma = 0;
    for (std::int64_t x = 0; x < n; ++x) {
      const double d = std::abs((x + minimo - centro + 0.5) / fescala);
      w[x] = d < 1.0 ? 1.0 - d : 0.0;
      suma += w[x];
    }
    std::int16_t* k = &p.k[std::size_t{i} * p.ventana];
    for (std::int64_t x = 0; x < n; ++x) {
      // Dividing by the sum makes a window cut at the border weigh as much as a full one, so edges
      // do not darken.
      const double v = suma != 0 ? w[x] / suma : 0;
      k[x] = static_cast<std::int16_t>(std::lround(v * (1 << PRECISION)));
    }
    p.inicio[i] = static_cast<std::uint32_t>(minimo);
    p.cuenta[i] = static_cast<std::uint32_t>(n);
  }
  const std::uint32_t np = p.por_salida();
  p.pares.assign(std::size_t{np} * salida, 0);
  for (std::uint32_t i = 0; i < salida; ++i)
    for (std::uint32_t j = 0; j < p.cuenta[i]; j += 2) {
      const std::int16_t* k = &p.k[std::size_t{i} * p.ventana];
      // The first weight of a pair goes to the low half; an odd last one is paired with 0. The 4
      // to 2 example above gives (7022 << 16) | 7022 and then 2341.
      const std::uint16_t a = static_cast<std::uint16_t>(k[j]);
      const std::uint16_t b = j + 1 < p.cuenta[i] ? static_cast<std::uint16_t>(k[j + 1]) : 0;
      p.pares[std::size_t{i} * np + j / 2] = static_cast<std::int32_t>((std::uint32_t{b} << 16) | a);
    }
  return p;
}

// A buffer that keeps its memory between frames and is never zero-filled: everything in it is
// written before it is read.
class Bufer {
 public:
  // Only grows. Growing drops the old contents, and pointers from earlier calls with them.
  std::uint8_t* reservar(std::size_t n) {
    if (n > capacidad_) {
      datos_.reset();
      datos_.reset(new std::uint8_t[n]);
      capacidad_ = n;
    }
    return datos_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> datos_;
  std::size_t capacidad_ = 0;
};

// Each weight is rounded on its own, so a sum can exceed 1 << PRECISION: with 33 units too many,
// white would come out as 256.
std::uint8_t saturar(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Works on bytes, not pixels: every channel of an output row, alpha included, uses the same row
// weights.
void vertical_escalar(const std::uint8_t* const* filas, const std::int32_t* pares,
                      std::uint32_t n, std::size_t bytes, std::uint8_t* sal) {
  for (std::size_t x = 0; x < bytes; ++x) {
    std::int32_t acc = 1 << (PRECISION - 1);
    for (std::uint32_t j = 0; j < n; ++j) {
      const auto par = static_cast<std::uint32_t>(pares[j / 2]);
      acc += static_cast<std::int16_t>(j % 2 ? par >> 16 : par & 0xFFFF) * filas[j][x];
    }
    sal[x] = saturar(acc >> PRECISION);
  }
}

// Output pixels [desde, hasta) of one row.
void horizontal_escalar(const std::uint8_t* fila, std::uint8_t* sal, std::uint32_t desde,
                        std::uint32_t hasta, const Pesos& p) {
  for (std::uint32_t x = desde; x < hasta; ++x) {
    const std::int16_t* k = &p.k[std::size_t{x} * p.ventana];
    const std::uint8_t* s = fila + std::size_t{p.inicio[x]} * 4;
    for (int c = 0; c < 4; ++c) {
      std::int32_t acc = 1 << (PRECISION - 1);
      // Stops at `cuenta`, not `ventana`, so a pixel at the right end never reads past the row.
      for (std::uint32_t j = 0; j < p.cuenta[x]; ++j) acc += std::int32_t{k[j]} * s[j * 4 + c];
      sal[std::size_t{x} * 4 + c] = saturar(acc >> PRECISION);
    }
  }
}

// Pixels [desde, w) of two rows, two by two.
void conversion_escalar(const std::uint8_t* f0, const std::uint8_t* f1, std::uint32_t desde,
                        std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                        std::uint8_t* v, bool bgra) {
  const int R = bgra ? 2 : 0, G = 1, B = bgra ? 0 : 2;
  auto luma = [&](const std::uint8_t* p) {
    // Black gives 16 and white 16 + (56100 >> 8) = 235, so the result always fits in a byte.
    return static_cast<std::uint8_t>(16 + ((66 * p[R] + 129 * p[G] + 25 * p[B]) >> 8));
  };
  // Reads and writes x + 1 too, so `w` and `desde` must both be even.
  for (std::uint32_t x = desde; x < w; x += 2) {
    const std::uint8_t* a = f0 + std::size_t{x} * 4;
    const std::uint8_t* b = f1 + std::size_t{x} * 4;
    y0[x] = luma(a);
    y0[x + 1] = luma(a + 4);
    y1[x] = luma(b);
    y1[x + 1] = luma(b + 4);
    const int r = (a[R] + a[4 + R] + b[R] + b[4 + R] + 2) >> 2;
    const int g = (a[G] + a[4 + G] + b[G] + b[4 + G] + 2) >> 2;
    const int bl = (a[B] + a[4 + B] + b[B] + b[4 + B] + 2) >> 2;
    // Chroma comes from the rounded mean of the four pixels. The shift of a negative sum rounds
    // down: full yellow gives 128 + (-28560 >> 8) = 16, full blue 239.
    u[x / 2] = static_cast<std::uint8_t>(128 + ((-38 * r - 74 * g + 112 * bl) >> 8));
    v[x / 2] = static_cast<std::uint8_t>(128 + ((112 * r - 94 * g - 18 * bl) >> 8));
  }
}

simd::Nucleos nucleos_de(Simd s) {
  switch (s) {
    case Simd::Avx2: return simd::nucleos_avx2();
    case Simd::Sse41: return simd::nucleos_sse41();
    case Simd::Ninguna: break;
  }
  // The horizontal and conversion loops are null here; 0 lanes make the callers compute an empty
  // vector range and skip them. The vertical loop must be set, since fila_vertical calls it
  // without a check.
  return {&vertical_escalar, nullptr, nullptr, 0};
}

// ANDs all 16-byte blocks together, so an alpha below 0xFF in one of them leaves a 0 bit in an
// alpha byte of `y`. There is no early exit, and an image under 16 bytes is decided by the tail
// loop alone.
bool todo_opaco(std::span<const std::uint8_t> px) {
  __m128i y = _mm_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 16 <= px.size(); i += 16)
    y = _mm_and_si128(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(px.data() + i)));
  const __m128i alfa = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  bool opaco = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(y, alfa), alfa)) == 0xFFFF;
  for (i += 3; i < px.size(); i += 4) opaco = opaco && px[i] == 0xFF;
  return opaco;
}

void premultiplicar(const std::uint8_t* o, std::uint8_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    const unsigned a = o[i + 3];
    for (int c = 0; c < 3; ++c) {
      // (t + (t >> 8)) >> 8 divides by 255 with rounding: 200 at alpha 128 gives t = 25728 and
      // then 100. At alpha 255 a colour comes back unchanged.
      const unsigned t = o[i + c] * a + 128;
      px[i + c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
    }
    px[i + 3] = o[i + 3];
  }
}

// Undoes premultiplicar in place, up to rounding: 100 at alpha 128 gives (25500 + 64) / 128 = 199,
// where 200 went in. Alpha 0 has no colour to recover and gives black, which also avoids dividing
// by 0. The limit of 255 catches a colour that rounding left above its alpha.
void dividir_alfa(std::uint8_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    const unsigned a = px[i + 3];
    for (int c = 0; c < 3; ++c) {
      px[i + c] = a == 0 ? 0
                         : static_cast<std::uint8_t>(
                               std::min(255u, (px[i + c] * 255u + a / 2) / a));
    }
  }
}

// Rows [y0, y1) of an even-sized image into its I420 planes.
void convertir_filas(const simd::Nucleos& nu, const std::uint8_t* px, std::size_t paso,
                     std::uint32_t w, std::uint32_t h, std::uint32_t y0, std::uint32_t y1,
                     bool bgra, std::uint8_t* yuv) {
  std::uint8_t* py = yuv;
  std::uint8_t* pu = yuv + std::size_t{w} * h;
  std::uint8_t* pv = pu + std::size_t{w / 2} * (h / 2);
  const std::uint32_t bloque = 8 * nu.carriles;
  // With two lanes a block is 16 pixels: a width of 1366 gives 1360 for the vector loop and 6 for
  // the scalar one. Without lanes the test avoids a division by zero.
  const std::uint32_t wv = bloque ? w / bloque * bloque : 0;
  // `y0` must be even, or two bands would write the same chroma row; bands of 16 rows ensure it.
  for (std::uint32_t y = y0; y + 1 < y1; y += 2) {
    const std::uint8_t* f0 = px + y * paso;
    const std::uint8_t* f1 = f0 + paso;
    std::uint8_t* ya = py + std::size_t{y} * w;
    std::uint8_t* u = pu + std::size_t{y / 2} * (w / 2);
    std::uint8_t* v = pv + std::size_t{y / 2} * (w / 2);
    if (wv) nu.conversion(f0, f1, wv, ya, ya + w, u, v, bgra);
    conversion_escalar(f0, f1, wv, w, ya, ya + w, u, v, bgra);
  }
}

ErrorNucleo corta(std::size_t tiene, std::uint32_t ancho, std::uint32_t alto) {
  return ErrorNucleo::codificacion(fmt::format("la imagen tiene {} bytes y {}x{} pide {}", tiene,
                                               ancho, alto, std::size_t{ancho} * alto * 4));
}

// Never true when the target is larger, as when a side of 1 is raised to 2: a copy would then read
// outside the source. 1365 x 767 made even, 1364 x 766, qualifies.
bool recorte(std::uint32_t w, std::uint32_t h, const captura::Imagen& im) {
  return w + 1 >= im.ancho && h + 1 >= im.alto && w <= im.ancho && h <= im.alto;
}

}  // namespace

// State shared by the threads of one call. preparar changes the weights, tables and slot lists
// before the bands start; while they run, each thread writes only its own rows and the buffers at
// its own index.
struct Escalador::Estado {
  explicit Estado(const Opciones& o) : simd(o.simd), nucleos(nucleos_de(o.simd)), reparto(o.ayudantes) {}

  Simd simd;
  simd::Nucleos nucleos;
  Reparto reparto;

  // Weights of the last sizes in each direction, and the horizontal ones in the vector layout.
  std::uint32_t h_de = 0, h_a = 0, v_de = 0, v_a = 0;
  Pesos ph, pv;
  std::vector<std::int32_t> tabla;
  std::uint32_t pares_h = 0;
  std::uint32_t hasta = 0;  // output pixels [0, hasta) of a row go through the vector loop

  Bufer salida, premultiplicada;
  // One intermediate row and one list of source rows per thread.
  std::vector<Bufer> intermedias;
  std::vector<std::vector<const std::uint8_t*>> filas;

  void preparar_horizontal(std::uint32_t de, std::uint32_t a) {
    if (de == h_de && a == h_a) return;
    ph = preparar_pesos(de, a);
    h_de = de;
    h_a = a;
    tabla.clear();
    hasta = 0;
    const std::uint32_t l = nucleos.carriles;
    if (l == 0) return;
    const std::uint32_t mayor = *std::max_element(ph.cuenta.begin(), ph.cuenta.end());
    pares_h = std::max<std::uint32_t>((mayor + 1) / 2, 1);
    // Every window of 2 × pares_h pixels must lie inside the row.
    std::uint32_t x = 0;
    while (x < a && ph.inicio[x] + 2 * pares_h <= de) ++x;
    // 1920 to 1280 needs 2 pairs, so 4 source pixels per output. The last output starts at 1918,
    // and 1918 + 4 passes the row end, which leaves 1279 usable outputs; in blocks of 8 that makes
    // `hasta` 1272, and the scalar loop does the last 8.
    const std::uint32_t bloque = 4 * l;
    hasta = x / bloque * bloque;
    const std::uint32_t np = ph.por_salida();
    tabla.assign(std::size_t{hasta} * pares_h * 4, 0);
    for (std::uint32_t b = 0; b < hasta / bloque; ++b)
      for (std::uint32_t i = 0; i < 4; ++i)
        for (std::uint32_t m = 0; m < pares_h; ++m)
          for (std::uint32_t c = 0; c < l; ++c) {
            // With two lanes, register 0 of a block takes outputs 0 and 4, register 1 takes 1 and
            // 5, and so on.
            const std::int32_t par = ph.pares[std::size_t{bloque * b + i + 4 * c} * np + m];
            std::int32_t* t = &tabla[((std::size_t{b} * 4 + i) * pares_h + m) * 4 * l + 4 * c];
            std::fill(t, t + 4, par);
          }
  }

  void preparar_vertical(std::uint32_t de, std::uint32_t a) {
    if (de == v_de && a == v_a) return;
    pv = preparar_pesos(de, a);
    v_de = de;
    v_a = a;
  }

  void fila_horizontal(const std::uint8_t* fila, std::uint8_t* sal) const {
    // Also guards the scalar level, whose horizontal loop is null: `hasta` is 0 there.
    if (hasta) nucleos.horizontal(fila, sal, hasta, ph.inicio.data(), tabla.data(), pares_h);
    horizontal_escalar(fila, sal, hasta, h_a, ph);
  }

  void fila_vertical(const std::uint8_t* o, std::size_t paso, std::uint32_t y, std::size_t bytes,
                     std::uint8_t* sal, const std::uint8_t** fs) const {
    const std::uint32_t n = pv.cuenta[y];
    for (std::uint32_t j = 0; j < n; ++j) fs[j] = o + (std::size_t{pv.inicio[y]} + j) * paso;
    nucleos.vertical(fs, &pv.pares[std::size_t{y} * pv.por_salida()], n, bytes, sal);
  }

  // Output rows [y0, y1): the vertical pass first, at full width, then the horizontal one on
  // the row it gave, so the intermediate row never leaves the cache.
  void escalar_filas(const std::uint8_t* o, std::uint32_t ancho, std::uint32_t alto,
                     std::uint8_t* d, std::uint32_t ancho_nuevo, std::uint32_t alto_nuevo,
                     std::uint32_t y0, std::uint32_t y1, unsigned hilo) {
    const std::size_t paso_o = std::size_t{ancho} * 4, paso_d = std::size_t{ancho_nuevo} * 4;
    // Also taken when neither side changes; preparar then builds 1:1 weights, which copy each
    // pixel.
    if (alto_nuevo == alto) {
      for (std::uint32_t y = y0; y < y1; ++y) fila_horizontal(o + y * paso_o, d + y * paso_d);
      return;
    }
    const std::uint8_t** fs = filas[hilo].data();
    if (ancho_nuevo == ancho) {
      for (std::uint32_t y = y0; y < y1; ++y) fila_vertical(o, paso_o, y, paso_o, d + y * paso_d, fs);
      return;
    }
    std::uint8_t* intermedia = intermedias[hilo].reservar(paso_o);
    for (std::uint32_t y = y0; y < y1; ++y) {
      fila_vertical(o, paso_o, y, paso_o, intermedia, fs);
      fila_horizontal(intermedia, d + y * paso_d);
    }
  }

  // trozo(y0, y1, hilo) over bands of `alto` rows; several threads for a large image.
  template <typename F>
  void por_bandas(std::uint32_t ancho, std::uint32_t alto, F&& trozo) {
    // Rounded up: 1080 rows give 68 bands, the last of 8 rows.
    const std::size_t bandas = (alto + FILAS_BANDA - 1) / FILAS_BANDA;
    const bool repartir = std::size_t{ancho} * alto >= PIXELES_REPARTO && bandas > 1;
    // Bands may run in any order and at once, so `trozo` must touch only its own rows and what
    // belongs to `hilo`.
    const std::function<void(std::size_t, unsigned)> f = [&](std::size_t b, unsigned hilo) {
      const auto y0 = static_cast<std::uint32_t>(b * FILAS_BANDA);
      trozo(y0, std::min(y0 + FILAS_BANDA, alto), hilo);
    };
    if (!repartir) {
      for (std::size_t b = 0; b < bandas; ++b) f(b, 0);
      return;
    }
    reparto.ejecutar(bandas, f);
  }

  // Everything resampling needs before the rows are shared out; the source to read from.
  Resultado<const std::uint8_t*> preparar(std::span<const std::uint8_t> origen, std::uint32_t ancho,
                                          std::uint32_t alto, std::uint32_t ancho_nuevo,
                                          std::uint32_t alto_nuevo, bool& opaca) {
    // Weights need at least one pixel on each side: the scale divides by the output size.
    if (ancho == 0 || alto == 0 || ancho_nuevo == 0 || alto_nuevo == 0)
      return std::unexpected(ErrorNucleo::codificacion(fmt::format(
          "tamaño vacío al escalar {}x{} a {}x{}", ancho, alto, ancho_nuevo, alto_nuevo)));
    const std::size_t necesario = std::size_t{ancho} * alto * 4;
    if (origen.size() < necesario) return std::unexpected(corta(origen.size(), ancho, alto));
    if (alto_nuevo != alto) preparar_vertical(alto, alto_nuevo);
    // The horizontal weights are needed even for an unchanged size, because escalar_filas then
    // takes the horizontal path.
    if (ancho_nuevo != ancho || alto_nuevo == alto) preparar_horizontal(ancho, ancho_nuevo);
    const unsigned n = reparto.hilos();
    // The slots are sized here because the threads index them without locking and must not see
    // them move.
    if (filas.size() < n) filas.resize(n);
    for (auto& f : filas) f.resize(std::max<std::size_t>(pv.ventana, 1));
    if (intermedias.size() < n) intermedias.resize(n);
    // Screen content is opaque, and then premultiplying changes nothing.
    opaca = opaca || todo_opaco(origen.first(necesario));
    // `opaca` goes back to the caller, which then skips the division by alpha. The pointer
    // returned is either the caller's image or the premultiplied copy.
    if (opaca) return origen.data();
    std::uint8_t* pre = premultiplicada.reservar(necesario);
    premultiplicar(origen.data(), pre, necesario);
    return pre;
  }
};

Escalador::Escalador() : Escalador(Opciones{}) {}
Escalador::Escalador(Opciones o) : e_(std::make_unique<Estado>(o)) {}
Escalador::~Escalador() = default;
Escalador::Escalador(Escalador&&) noexcept = default;
Escalador& Escalador::operator=(Escalador&&) noexcept = default;

Resultado<std::span<const std::uint8_t>> Escalador::remuestrear(
    std::span<const std::uint8_t> origen, std::uint32_t ancho, std::uint32_t alto,
    std::uint32_t ancho_nuevo, std::uint32_t alto_nuevo, bool opaca) {
  auto o = e_->preparar(origen, ancho, alto, ancho_nuevo, alto_nuevo, opaca);
  if (!o) return std::unexpected(std::move(o.error()));
  const std::size_t paso_d = std::size_t{ancho_nuevo} * 4;
  std::uint8_t* d = e_->salida.reservar(paso_d * alto_nuevo);
  e_->por_bandas(ancho_nuevo, alto_nuevo, [&](std::uint32_t y0, std::uint32_t y1, unsigned hilo) {
    e_->escalar_filas(*o, ancho, alto, d, ancho_nuevo, alto_nuevo, y0, y1, hilo);
    // Filtering premultiplied colours keeps those of transparent pixels from bleeding into their
    // neighbours; the band is divided back once its passes are done.
    if (!opaca) dividir_alfa(d + y0 * paso_d, (y1 - y0) * paso_d);
  });
  return std::span<const std::uint8_t>(d, paso_d * alto_nuevo);
}

Resultado<Escalado> Escalador::escalar(std::uint32_t ancho_maximo, bool par,
                                       const captura::Imagen& imagen) {
  const auto [w, h] = tamano_destino(imagen.ancho, imagen.alto, ancho_maximo, par);
  Escalado e;
  e.ancho = w;
  e.alto = h;
  const std::size_t necesario = std::size_t{imagen.ancho} * imagen.alto * 4;
  const auto px = imagen.bytes();
  // A short buffer is refused even when nothing is scaled: the encoders read all of it.
  if (px.size() < necesario) return std::unexpected(corta(px.size(), imagen.ancho, imagen.alto));
  // No copy: the result is only valid while the caller's image is.
  if (w == imagen.ancho && h == imagen.alto) {
    e.pixeles = px.first(necesario);
    return e;
  }
  if (recorte(w, h, imagen)) {
    // Within one pixel: drop the last column and row instead of blurring everything.
    std::uint8_t* d = e_->salida.reservar(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(d + std::size_t{y} * w * 4, &px[std::size_t{y} * imagen.ancho * 4],
                  std::size_t{w} * 4);
    e.pixeles = std::span<const std::uint8_t>(d, std::size_t{w} * h * 4);
    return e;
  }
  auto r = remuestrear(px, imagen.ancho, imagen.alto, w, h, imagen.opaca);
  if (!r) return std::unexpected(std::move(r.error()));
  e.pixeles = *r;
  return e;
}

Resultado<std::pair<std::uint32_t, std::uint32_t>> Escalador::escalar_i420(
    std::uint32_t ancho_maximo, const captura::Imagen& imagen, std::vector<std::uint8_t>& yuv) {
  const auto [w, h] = tamano_destino(imagen.ancho, imagen.alto, ancho_maximo, true);
  const std::size_t necesario = std::size_t{imagen.ancho} * imagen.alto * 4;
  const auto px = imagen.bytes();
  if (px.size() < necesario) return std::unexpected(corta(px.size(), imagen.ancho, imagen.alto));
  // Both sides are even, so 1280 x 720 needs exactly 1382400 bytes.
  yuv.resize(std::size_t{w} * h * 3 / 2);
  const bool mismo = w == imagen.ancho && h == imagen.alto;
  if (mismo || recorte(w, h, imagen)) {
    // The first w pixels of the first h rows, read where they are.
    convertir_i420(px.data(), std::size_t{imagen.ancho} * 4, w, h, imagen.bgra, yuv.data());
    return std::pair{w, h};
  }
  bool opaca = imagen.opaca;
  auto o = e_->preparar(px, imagen.ancho, imagen.alto, w, h, opaca);
  if (!o) return std::unexpected(std::move(o.error()));
  const std::size_t paso_d = std::size_t{w} * 4;
  std::uint8_t* d = e_->salida.reservar(paso_d * h);
  e_->por_bandas(w, h, [&](std::uint32_t y0, std::uint32_t y1, unsigned hilo) {
    e_->escalar_filas(*o, imagen.ancho, imagen.alto, d, w, h, y0, y1, hilo);
    // Must come before the conversion, which ignores alpha and expects plain colours.
    if (!opaca) dividir_alfa(d + y0 * paso_d, (y1 - y0) * paso_d);
    convertir_filas(e_->nucleos, d, paso_d, w, h, y0, y1, imagen.bgra, yuv.data());
  });
  return std::pair{w, h};
}

void Escalador::convertir_i420(const std::uint8_t* pixeles, std::size_t paso, std::uint32_t ancho,
                               std::uint32_t alto, bool bgra, std::uint8_t* yuv) {
  e_->por_bandas(ancho, alto, [&](std::uint32_t y0, std::uint32_t y1, unsigned) {
    convertir_filas(e_->nucleos, pixeles, paso, ancho, alto, y0, y1, bgra, yuv);
  });
}

Resultado<Escalado> escalar_cuadro(std::uint32_t ancho_maximo, bool par,
                                   const captura::Imagen& imagen) {
  Escalador escalador({simd_disponible(), 0});
  auto r = escalador.escalar(ancho_maximo, par, imagen);
  // The view points into `escalador`, which dies at the return, so the pixels are copied to
  // `propio`; moving the result keeps that memory and the view with it. Unscaled, the view still
  // depends on the caller's image.
  if (r && r->pixeles.data() != imagen.bytes().data()) {
    r->propio.assign(r->pixeles.begin(), r->pixeles.end());
    r->pixeles = r->propio;
  }
  return r;
}

Resultado<std::vector<std::uint8_t>> remuestrear(std::span<const std::uint8_t> origen,
                                                 std::uint32_t ancho, std::uint32_t alto,
                                                 std::uint32_t ancho_nuevo,
                                                 std::uint32_t alto_nuevo) {
  Escalador escalador({simd_disponible(), 0});
  // `false` only means not known: preparar looks at the alphas itself.
  auto r = escalador.remuestrear(origen, ancho, alto, ancho_nuevo, alto_nuevo, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::vector<std::uint8_t>(r->begin(), r->end());
}

void convertir_i420(const std::uint8_t* pixeles, std::uint32_t ancho, std::uint32_t alto,
                    bool bgra, std::uint8_t* yuv) {
  convertir_filas(nucleos_de(simd_disponible()), pixeles, std::size_t{ancho} * 4, ancho, alto, 0,
                  alto, bgra, yuv);
}

}  // namespace nucleo::codificar
