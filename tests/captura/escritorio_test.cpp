// The desktop tracker's switching rules against a scripted system layer: X11 has one input
// desktop, so a switch can only be shown with a double.
#include "nucleo/escritorio.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace nucleo::escritorio;

class Sistema final : public Escritorios {
 public:
  // Desktop handles by name; the thread starts on "Default" (handle 1).
  std::map<Manija, std::string> nombres{{1, "Default"}};
  std::string entrada = "Default";
  bool abre = true;
  Manija actual = 1;
  Manija siguiente = 10;
  std::vector<Manija> abiertos;

  Manija del_hilo() override { return 1; }
  std::optional<Manija> abrir_entrada() override {
    if (!abre) return std::nullopt;
    Manija m = siguiente++;
    nombres[m] = entrada;
    abiertos.push_back(m);
    return m;
  }
  std::optional<std::string> nombre(Manija m) override { return nombres.at(m); }
  bool poner_en_hilo(Manija m) override {
    actual = m;
    return true;
  }
  void cerrar(Manija m) override { std::erase(abiertos, m); }
};

TEST(SeguidorEscritorio, IdaYVueltaAlEscritorioSeguro) {
  auto s = std::make_shared<Sistema>();
  auto seg = leer_escritorio_hilo(s);
  EXPECT_EQ(seg.inicial, "Default");
  EXPECT_EQ(seg.ultimo, "Default");

  EXPECT_EQ(seguir_escritorio_entrada(seg), std::nullopt);
  EXPECT_TRUE(s->abiertos.empty());

  s->entrada = "Winlogon";
  EXPECT_EQ(seguir_escritorio_entrada(seg), "Winlogon");
  EXPECT_EQ(s->actual, seg.abierto.value());
  EXPECT_EQ(s->abiertos.size(), 1u);
  EXPECT_EQ(seguir_escritorio_entrada(seg), std::nullopt);
  EXPECT_EQ(s->abiertos.size(), 1u);

  // Back on its own desktop through the saved handle; the opened one is closed.
  s->entrada = "Default";
  EXPECT_EQ(seguir_escritorio_entrada(seg), "Default");
  EXPECT_EQ(s->actual, 1u);
  EXPECT_FALSE(seg.abierto);
  EXPECT_TRUE(s->abiertos.empty());
  EXPECT_EQ(seguir_escritorio_entrada(seg), std::nullopt);
}

TEST(SeguidorEscritorio, SinPoderAbrirNadaCambia) {
  auto s = std::make_shared<Sistema>();
  s->abre = false;
  s->entrada = "Winlogon";
  auto seg = leer_escritorio_hilo(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seguir_escritorio_entrada(seg), std::nullopt);
  EXPECT_EQ(s->actual, 1u);
}

TEST(SeguidorEscritorio, RestaurarVuelveAlPropioYCierra) {
  auto s = std::make_shared<Sistema>();
  auto seg = leer_escritorio_hilo(s);
  s->entrada = "Winlogon";
  ASSERT_TRUE(seguir_escritorio_entrada(seg));
  restaurar_escritorio(seg);
  EXPECT_EQ(s->actual, 1u);
  EXPECT_TRUE(s->abiertos.empty());
  EXPECT_FALSE(seg.abierto);
}

TEST(SeguidorEscritorio, EnX11NuncaHayCambio) {
  auto seg = leer_escritorio_hilo();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seguir_escritorio_entrada(seg), std::nullopt);
  restaurar_escritorio(seg);
}

}  // namespace
