// Writes the frames the page tests feed to the page, made by the host's own encoders:
//   <carpeta>/h264/NN.bin   one H.264 access unit each (Annex B), first a key unit
//   <carpeta>/jpeg/*.jpg    JPEG files of different sizes and colours
//   <carpeta>/cuadros.json  what each file holds: kind, size and sample pixels
// The tests compare the page's canvas with the samples.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nucleo/codificar.h"

namespace {

namespace fs = std::filesystem;
using nucleo::captura::Imagen;
using nucleo::codificar::CuadroJpeg;
using nucleo::codificar::CuadroVideo;

struct Color {
  std::uint8_t r, g, b;
};

constexpr Color kRojo{220, 30, 30}, kAzul{30, 60, 220}, kVerde{30, 200, 60},
    kAmarillo{230, 210, 40}, kGris{128, 128, 128};

struct Rect {
  std::uint32_t x, y, ancho, alto;
};

Imagen lisa(std::uint32_t ancho, std::uint32_t alto, Color c) {
  Imagen im{std::vector<std::uint8_t>(std::size_t{ancho} * alto * 4), ancho, alto, false};
  for (std::size_t i = 0; i < im.pixeles.size(); i += 4) {
    im.pixeles[i] = c.r;
    im.pixeles[i + 1] = c.g;
    im.pixeles[i + 2] = c.b;
    im.pixeles[i + 3] = 0xFF;
  }
  return im;
}

void pintar(Imagen& im, Rect r, Color c) {
  for (std::uint32_t y = r.y; y < r.y + r.alto; ++y)
    for (std::uint32_t x = r.x; x < r.x + r.ancho; ++x) {
      const std::size_t i = (std::size_t{y} * im.ancho + x) * 4;
      im.pixeles[i] = c.r;
      im.pixeles[i + 1] = c.g;
      im.pixeles[i + 2] = c.b;
    }
}

nlohmann::json muestra(std::uint32_t x, std::uint32_t y, Color c) {
  return {{"x", x}, {"y", y}, {"color", {c.r, c.g, c.b}}};
}

void escribir(const fs::path& ruta, const std::vector<std::uint8_t>& datos) {
  std::ofstream f(ruta, std::ios::binary);
  f.write(reinterpret_cast<const char*>(datos.data()), static_cast<std::streamsize>(datos.size()));
  if (!f) throw std::runtime_error("no se pudo escribir " + ruta.string());
}

int generar(const fs::path& carpeta) {
  fs::create_directories(carpeta / "h264");
  fs::create_directories(carpeta / "jpeg");
  nlohmann::json manifiesto;

  // H.264: a key unit with the left half red and the right half blue, then deltas that move
  // a green square across, then a forced key unit in yellow and one more delta.
  constexpr std::uint32_t kAncho = 320, kAlto = 240;
  auto h264 = nucleo::codificar::crear_codificador(2, {.ancho_maximo = 4096, .kbps = 3000});
  if (!h264) {
    std::fprintf(stderr, "%s\n", h264.error().mostrar().c_str());
    return 1;
  }
  auto& cod = **h264;
  manifiesto["h264"] = {{"ancho", kAncho}, {"alto", kAlto}, {"cuadros", nlohmann::json::array()}};
  for (int n = 0; n < 8; ++n) {
    Imagen im;
    nlohmann::json muestras = nlohmann::json::array();
    if (n < 5) {
      im = lisa(kAncho, kAlto, kAzul);
      pintar(im, {0, 0, kAncho / 2, kAlto}, kRojo);
      const Rect cuadrado{16 + 48u * static_cast<std::uint32_t>(n), 96, 48, 48};
      if (n > 0) pintar(im, cuadrado, kVerde);
      muestras.push_back(muestra(40, 30, kRojo));
      muestras.push_back(muestra(280, 30, kAzul));
      if (n > 0) muestras.push_back(muestra(cuadrado.x + 24, cuadrado.y + 24, kVerde));
    } else {
      if (n == 5) cod.forzar_cuadro_clave();
      im = lisa(kAncho, kAlto, kAmarillo);
      const Rect franja{0, 200, 64u * static_cast<std::uint32_t>(n - 3), 40};
      pintar(im, franja, kGris);
      muestras.push_back(muestra(160, 60, kAmarillo));
      muestras.push_back(muestra(franja.ancho - 24, 220, kGris));
    }
    auto salida = cod.codificar(std::move(im));
    if (!salida || !*salida || !std::holds_alternative<CuadroVideo>(**salida)) {
      std::fprintf(stderr, "el cuadro H.264 %d no salió\n", n);
      return 1;
    }
    const auto& v = std::get<CuadroVideo>(**salida);
    const std::string nombre = fmt::format("h264/{:02}.bin", n);
    escribir(carpeta / nombre, v.datos);
    manifiesto["h264"]["cuadros"].push_back(
        {{"archivo", nombre}, {"clave", v.clave}, {"muestras", muestras}});
  }

  // JPEG: three sizes, each one colour with a white corner, so a test tells them apart by
  // both size and colour.
  auto jpeg = nucleo::codificar::crear_codificador(1, {.ancho_maximo = 4096, .calidad = 90});
  manifiesto["jpeg"] = nlohmann::json::array();
  const struct {
    const char* nombre;
    std::uint32_t ancho, alto;
    Color color;
  } imagenes[] = {{"rojo", 160, 100, kRojo}, {"verde", 200, 120, kVerde}, {"azul", 240, 140, kAzul}};
  for (const auto& d : imagenes) {
    Imagen im = lisa(d.ancho, d.alto, d.color);
    pintar(im, {0, 0, 16, 16}, {255, 255, 255});
    auto salida = (*jpeg)->codificar(std::move(im));
    if (!salida || !*salida || !std::holds_alternative<CuadroJpeg>(**salida)) {
      std::fprintf(stderr, "el JPEG %s no salió\n", d.nombre);
      return 1;
    }
    const std::string nombre = fmt::format("jpeg/{}.jpg", d.nombre);
    escribir(carpeta / nombre, std::get<CuadroJpeg>(**salida).datos);
    manifiesto["jpeg"].push_back({{"archivo", nombre},
                                  {"ancho", d.ancho},
                                  {"alto", d.alto},
                                  {"muestras", {muestra(d.ancho / 2, d.alto / 2, d.color),
                                                muestra(4, 4, {255, 255, 255})}}});
  }

  std::ofstream(carpeta / "cuadros.json") << manifiesto.dump(2) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s CARPETA\n", argv[0]);
    return 2;
  }
  try {
    return generar(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
