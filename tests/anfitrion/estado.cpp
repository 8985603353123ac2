// The shared host state: configuration checks, the access code, secrets and the counters.

#include "tests/anfitrion/comun.h"

namespace {

using namespace prueba;

TEST(Estado, ConfiguracionPorDefecto) {
  const auto c = an::crear_configuracion();
  EXPECT_EQ(c.cuadros_por_segundo, 30u);
  EXPECT_EQ(c.kbps_h264, 3000u);
  EXPECT_EQ(c.ancho_maximo, 1600u);
  EXPECT_EQ(c.puerto, 47800);
  EXPECT_EQ(c.calidad_jpeg, 60);
  EXPECT_EQ(c.nombre, an::nombre_del_equipo());
  EXPECT_FALSE(c.desatendido || c.identidad || c.carpeta_recibidos || c.usuario);
  EXPECT_TRUE(an::revisar_configuracion(c));
}

TEST(Estado, ConfiguracionQueNoPuedeAndar) {
  struct Caso {
    std::string nombre;
    std::function<void(an::Configuracion&)> cambio;
    bool sirve;
  };
  const std::vector<Caso> casos = {
      {"ancho 1", [](auto& c) { c.ancho_maximo = 1; }, false},
      {"ancho 0", [](auto& c) { c.ancho_maximo = 0; }, false},
      {"ancho 2", [](auto& c) { c.ancho_maximo = 2; }, true},
      {"0 cuadros cuenta como 1", [](auto& c) { c.cuadros_por_segundo = 0; }, true},
      {"240 cuadros", [](auto& c) { c.cuadros_por_segundo = 240; }, true},
      {"241 cuadros", [](auto& c) { c.cuadros_por_segundo = 241; }, false},
      {"0 kbit/s", [](auto& c) { c.kbps_h264 = 0; }, false},
      {"secreto corto", [](auto& c) { c.desatendido = an::Desatendido{{}, std::vector<std::uint8_t>(15), {}}; }, false},
  };
  for (const auto& caso : casos) {
    auto c = configuracion_base();
    caso.cambio(c);
    const auto r = an::crear_anfitrion(c, "000000");
    EXPECT_EQ(r.has_value(), caso.sirve) << caso.nombre;
    if (!r) {
      EXPECT_FALSE(r.error().mostrar().empty());
    }
  }
}

TEST(Estado, CodigosDeSeisCifras) {
  bool con_cero = false;
  for (int i = 0; i < 2000; ++i) {
    const auto c = an::sortear_codigo();
    ASSERT_EQ(c.size(), 6u) << c;
    for (char d : c) ASSERT_TRUE(d >= '0' && d <= '9') << c;
    con_cero |= c[0] == '0';
  }
  EXPECT_TRUE(con_cero);  // leading zeros are kept (a 1 in 10 chance each time)
}

TEST(Estado, SecretoDeLaEmpresa) {
  const std::string h32 = "00112233445566778899aAbBcCdDeEfF";
  EXPECT_EQ(an::decodificar_secreto(" \t" + h32 + "\n")->size(), 16u);
  EXPECT_FALSE(an::decodificar_secreto(h32.substr(0, 30)));
  EXPECT_FALSE(an::decodificar_secreto(h32 + "0"));
  EXPECT_FALSE(an::decodificar_secreto(h32.substr(0, 31) + "g"));
  EXPECT_FALSE(an::decodificar_secreto(""));
}

TEST(Estado, NombreSinPuntoLocal) {
  EXPECT_EQ(an::quitar_local("oficina.local"), "oficina");
  EXPECT_EQ(an::quitar_local("oficina.local.local"), "oficina");
  EXPECT_EQ(an::quitar_local("oficina.localidad"), "oficina.localidad");
  EXPECT_EQ(an::quitar_local(".local"), "");
}

TEST(Estado, CuentasDeFallos) {
  Banco b;
  for (int i = 0; i < 4; ++i) an::contar_fallo_codigo(*b.host);
  EXPECT_EQ(b.host->codigo_actual->leer(), "123456");
  EXPECT_TRUE(b.eventos.copia().empty());
  an::contar_fallo_codigo(*b.host);
  EXPECT_EQ(b.host->fallos_codigo.load(), 0u);
  const auto nuevos = b.eventos_de<an::evento::CodigoNuevo>();
  ASSERT_EQ(nuevos.size(), 1u);
  EXPECT_EQ(nuevos[0].codigo, b.host->codigo_actual->leer());
  EXPECT_TRUE(an::frenado_ahora(*b.host));

  for (int i = 0; i < 4; ++i) an::contar_fallo_clave(*b.host);
  EXPECT_FALSE(an::bloqueado_ahora(*b.host));
  an::contar_fallo_clave(*b.host);
  EXPECT_TRUE(an::bloqueado_ahora(*b.host));
  EXPECT_EQ(b.host->fallos_clave.load(), 0u);
}

}  // namespace
