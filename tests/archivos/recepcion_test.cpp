// Receiving into a ".parte" file: writes, the end of a transfer, drops, and the user hooks.
#include "tests/archivos/comun.h"

namespace {

using namespace prueba;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ar::Recepcion recepcion(const fs::path& carpeta, std::string_view nombre, std::uint64_t tamano) {
  auto r = ar::preparar_recepcion(carpeta, nombre, tamano, std::nullopt);
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

TEST(Recepcion, CompletaSeMueveAlNombreFinal) {
  CarpetaTemporal c;
  ar::Transferencias t;
  ar::registrar_recepcion(t, 1, recepcion(c.ruta(), "../nota.txt", 10));
  auto p = ar::escribir_trozo(t, 1, bytes("hola "));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->nombre, "nota.txt");
  EXPECT_EQ((*p)->recibido, 5u);
  EXPECT_EQ((*p)->tamano, 10u);
  ASSERT_TRUE(ar::escribir_trozo(t, 1, bytes("mundo")).value());
  auto fin = ar::terminar_recepcion(t, 1, "");
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->resultado) << fin->resultado.error();
  EXPECT_EQ(*fin->resultado, c / "nota.txt");
  EXPECT_EQ(nombres_en(c.ruta()), std::vector<std::string>{"nota.txt"});
  auto contenido = leer(c / "nota.txt");
  EXPECT_EQ(std::string(contenido.begin(), contenido.end()), "hola mundo");
  // The id is gone.
  EXPECT_FALSE(ar::terminar_recepcion(t, 1, ""));
  EXPECT_FALSE(ar::escribir_trozo(t, 1, bytes("x")));
}

TEST(Recepcion, NoReemplazaLoQueAparecioMientrasTanto) {
  CarpetaTemporal c;
  ar::Transferencias t;
  ar::registrar_recepcion(t, 1, recepcion(c.ruta(), "foto.jpg", 3));
  ASSERT_TRUE(ar::escribir_trozo(t, 1, bytes("abc")).value());
  escribir(c / "foto.jpg", "de otro");
  escribir(c / "foto (2).jpg", "de otro más");
  auto fin = ar::terminar_recepcion(t, 1, "");
  ASSERT_TRUE(fin && fin->resultado) << fin->resultado.error();
  EXPECT_EQ(*fin->resultado, c / "foto (3).jpg");
  auto viejo = leer(c / "foto.jpg");
  EXPECT_EQ(std::string(viejo.begin(), viejo.end()), "de otro");
  auto nuevo = leer(c / "foto (3).jpg");
  EXPECT_EQ(std::string(nuevo.begin(), nuevo.end()), "abc");
  EXPECT_FALSE(fs::exists(c / "foto.jpg.parte"));
}

TEST(Recepcion, LosFinalesFallidosBorranLaParte) {
  CarpetaTemporal c;
  ar::Transferencias t;

  // More than announced: the entry goes, the ".parte" with it.
  ar::registrar_recepcion(t, 1, recepcion(c.ruta(), "a.bin", 4));
  ASSERT_TRUE(ar::escribir_trozo(t, 1, bytes("abc")).value());
  auto demas = ar::escribir_trozo(t, 1, bytes("de"));
  ASSERT_TRUE(demas && !*demas);
  EXPECT_EQ(demas->error(), "No se pudo guardar «a.bin» (llegó más de lo anunciado).");
  EXPECT_FALSE(ar::terminar_recepcion(t, 1, ""));

  // Short: the outcome says how many bytes were missing, and it is ours to report.
  ar::registrar_recepcion(t, 2, recepcion(c.ruta(), "b.bin", 12));
  ASSERT_TRUE(ar::escribir_trozo(t, 2, bytes("xy")).value());
  auto corto = ar::terminar_recepcion(t, 2, "");
  ASSERT_TRUE(corto && !corto->resultado);
  EXPECT_EQ(corto->resultado.error(), "No se pudo guardar (faltaron 10 bytes).");
  EXPECT_TRUE(corto->fallo_propio);

  // The sender gave up: its own text, nothing to report back.
  ar::registrar_recepcion(t, 3, recepcion(c.ruta(), "c.bin", 12));
  auto dejado = ar::terminar_recepcion(t, 3, "Se canceló.");
  ASSERT_TRUE(dejado && !dejado->resultado);
  EXPECT_EQ(dejado->resultado.error(), "Se canceló.");
  EXPECT_FALSE(dejado->fallo_propio);

  // Replaced id, cancelled id, and the session's end.
  ar::registrar_recepcion(t, 4, recepcion(c.ruta(), "d.bin", 1));
  ar::registrar_recepcion(t, 4, recepcion(c.ruta(), "e.bin", 1));
  EXPECT_EQ(nombres_en(c.ruta()), std::vector<std::string>{"e.bin.parte"});
  EXPECT_TRUE(ar::cancelar_transferencia(t, 4));
  EXPECT_FALSE(ar::cancelar_transferencia(t, 4));
  ar::registrar_recepcion(t, 5, recepcion(c.ruta(), "f.bin", 1));
  ar::registrar_recepcion(t, 6, recepcion(c.ruta(), "g.bin", 1));
  ar::cancelar_transferencias(t);
  EXPECT_TRUE(nombres_en(c.ruta()).empty());
}

TEST(Recepcion, UnArchivoVacio) {
  CarpetaTemporal c;
  ar::Transferencias t;
  ar::registrar_recepcion(t, 9, recepcion(c.ruta(), "vacío", 0));
  auto fin = ar::terminar_recepcion(t, 9, "");
  ASSERT_TRUE(fin && fin->resultado);
  EXPECT_TRUE(fs::is_regular_file(c / "vacío"));
  EXPECT_EQ(fs::file_size(c / "vacío"), 0u);
}

TEST(Recepcion, FallaDelRenombreDejaLaParte) {
  CarpetaTemporal c;
  ar::Transferencias t;
  fs::path sub = c / "sub";
  ar::registrar_recepcion(t, 1, recepcion(sub, "x", 1));
  ASSERT_TRUE(ar::escribir_trozo(t, 1, bytes("z")).value());
  // The folder moves away before the end, so the rename cannot happen.
  fs::rename(sub, c / "otra");
  auto fin = ar::terminar_recepcion(t, 1, "");
  ASSERT_TRUE(fin && !fin->resultado);
  EXPECT_TRUE(fin->fallo_propio);
  EXPECT_TRUE(fin->resultado.error().starts_with("No se pudo guardar ("));
  EXPECT_TRUE(fs::exists(c / "otra" / "x.parte"));
}

TEST(Recepcion, ConGanchosTodoPasaPorElUsuario) {
  CarpetaTemporal c;
  std::atomic<int> veces{0};
  ar::GanchosUsuario como_ana{[&](const std::function<void()>& f) {
                                ++veces;
                                f();
                                return true;
                              },
                              [&] { return std::optional(ar::CarpetasUsuario{c.ruta(), c / "Recibidos"}); }};
  ar::Transferencias t;
  auto r = ar::preparar_recepcion(c / "Recibidos", "a", 1, como_ana);
  ASSERT_TRUE(r);
  EXPECT_EQ(veces, 1);
  ar::registrar_recepcion(t, 1, std::move(*r));
  ASSERT_TRUE(ar::escribir_trozo(t, 1, bytes("1")).value());
  ASSERT_TRUE(ar::terminar_recepcion(t, 1, "")->resultado);
  EXPECT_EQ(veces, 2);  // flush and rename
  auto otra = ar::preparar_recepcion(c / "Recibidos", "b", 1, como_ana);
  ASSERT_TRUE(otra);
  otra->descartar_parte();
  EXPECT_EQ(veces, 4);  // the deletion too
  EXPECT_EQ(nombres_en(c / "Recibidos"), std::vector<std::string>{"a"});

  // Nobody can be impersonated: the user error, and nothing is created.
  ar::GanchosUsuario nadie{[](const std::function<void()>&) { return false; },
                           [] { return std::optional<ar::CarpetasUsuario>(); }};
  auto fallo = ar::preparar_recepcion(c / "Nada", "a", 1, nadie);
  ASSERT_FALSE(fallo);
  EXPECT_EQ(fallo.error(),
            "nadie inició sesión en ese equipo, o no se pudo usar con sus permisos");
  EXPECT_FALSE(fs::exists(c / "Nada"));
}

}  // namespace
