// The capture thread's queues and results, with scripted sources: the answers that a real
// screen cannot be made to give on demand (a source that fails to start, no first image).
#include <gtest/gtest.h>

#include <deque>

#include "nucleo/captura.h"
#include "plataforma/hilos.h"

namespace {

using namespace nucleo::captura;
using nucleo::ErrorNucleo;
using namespace std::chrono_literals;

struct Guion {
  std::mutex m;
  std::deque<Respuesta> respuestas;
  std::vector<std::chrono::milliseconds> esperas;
  std::string hilo;
  bool destruida = false;
};

class FuenteGuionada final : public FuenteCaptura {
 public:
  explicit FuenteGuionada(std::shared_ptr<Guion> g) : g_(std::move(g)) {}
  ~FuenteGuionada() override {
    std::lock_guard l(g_->m);
    g_->destruida = true;
  }
  Zona zona() const override { return {-1280, 0, 1280, 1024}; }
  Respuesta siguiente_cuadro(std::chrono::milliseconds espera) override {
    std::lock_guard l(g_->m);
    g_->esperas.push_back(espera);
    if (g_->respuestas.empty()) return std::optional<Imagen>();
    auto r = std::move(g_->respuestas.front());
    g_->respuestas.pop_front();
    return r;
  }

 private:
  std::shared_ptr<Guion> g_;
};

ProveedorCaptura guionado(std::shared_ptr<Guion> g) {
  return std::make_shared<const FabricaCaptura>(
      [g]() -> nucleo::Resultado<std::unique_ptr<FuenteCaptura>> {
        {
          std::lock_guard l(g->m);
          g->hilo = plataforma::nombre_de_este_hilo();
        }
        return std::make_unique<FuenteGuionada>(g);
      });
}

Imagen pequena(std::uint8_t v) { return Imagen{{v, v, v, 255}, 1, 1, true}; }

TEST(HiloCaptura, ErrorDelProveedorVuelveSinCambios) {
  auto p = std::make_shared<const FabricaCaptura>(
      []() -> nucleo::Resultado<std::unique_ptr<FuenteCaptura>> {
        return std::unexpected(ErrorNucleo::captura("este equipo no tiene pantallas"));
      });
  auto h = arrancar_captura(p);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), ErrorNucleo::captura("este equipo no tiene pantallas"));
}

TEST(HiloCaptura, PedidosEnOrdenUnaRespuestaCadaUnoEnSuPropioHilo) {
  auto g = std::make_shared<Guion>();
  g->respuestas.push_back(std::optional<Imagen>(pequena(1)));
  g->respuestas.push_back(std::optional<Imagen>());
  g->respuestas.push_back(std::unexpected(ErrorNucleo::captura("algo")));
  g->respuestas.push_back(std::optional<Imagen>(pequena(2)));
  auto h = arrancar_captura(guionado(g));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->zona(), (Zona{-1280, 0, 1280, 1024}));
  auto pr = primera_imagen(std::move(*h));
  ASSERT_TRUE(pr);
  auto& [hilo, im] = *pr;
  EXPECT_EQ(im.pixeles[0], 1);
  pedir_imagen(hilo, 100ms);
  auto r = recibir_imagen(hilo);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  pedir_imagen(hilo, 0ms);
  r = recibir_imagen(hilo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorNucleo::captura("algo"));
  pedir_imagen(hilo, 100ms);
  r = recibir_imagen(hilo);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).pixeles[0], 2);
  {
    std::lock_guard l(g->m);
    EXPECT_EQ(g->esperas, (std::vector<std::chrono::milliseconds>{3000ms, 100ms, 0ms, 100ms}));
    EXPECT_EQ(g->hilo, "tolva-captura");
    EXPECT_FALSE(g->destruida);
  }
  // Dropping the handle ends the thread, which drops the source.
  { auto fin = std::move(hilo); }
  std::lock_guard l(g->m);
  EXPECT_TRUE(g->destruida);
}

TEST(HiloCaptura, PrimeraSinImagenOConErrorTerminaElHilo) {
  for (bool con_error : {false, true}) {
    auto g = std::make_shared<Guion>();
    if (con_error) g->respuestas.push_back(std::unexpected(ErrorNucleo::captura("x")));
    auto h = arrancar_captura(guionado(g));
    ASSERT_TRUE(h);
    auto pr = primera_imagen(std::move(*h));
    ASSERT_FALSE(pr);
    EXPECT_EQ(pr.error(), con_error ? ErrorNucleo::captura("x")
                                    : ErrorNucleo::captura("la pantalla no entregó ninguna imagen"));
    std::lock_guard l(g->m);
    EXPECT_TRUE(g->destruida);
  }
}

}  // namespace
