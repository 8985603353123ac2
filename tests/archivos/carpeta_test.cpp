// Folder listings as the host answers them.
#include <cstdio>

#include "tests/archivos/comun.h"

namespace {

using namespace prueba;

// The host's answer to one PedirCarpeta, through a real connection.
pr::Carpeta pedir(Sesion& s, const std::string& ruta) {
  auto antes = contar<pr::Carpeta>(s.lo_del_visor.mensajes());
  EXPECT_TRUE(s.visor->enviar(pr::PedirCarpeta{ruta}));
  EXPECT_TRUE(s.lo_del_visor.esperar([&](const auto& ms) { return contar<pr::Carpeta>(ms) > antes; }));
  return *ultimo<pr::Carpeta>(s.lo_del_visor.mensajes());
}

std::string fmt_nombre(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "f%05d", i);
  return b;
}

std::vector<std::string> nombres(const pr::Carpeta& c) {
  std::vector<std::string> r;
  for (const auto& e : c.entradas) r.push_back(e.nombre);
  return r;
}

TEST(Carpeta, OrdenTamanosYOcultos) {
  Sesion s;
  s.visor_atiende = false;
  const fs::path& d = s.carpeta_host.ruta();
  for (auto n : {"beta", "Alfa", "alfa.txt", "Ñandú", "zeta", "ábaco", "ab"}) escribir(d / n, std::string(3, 'x'));
  for (auto n : {"Zoo", "docs", "Docs2"}) fs::create_directory(d / n);
  escribir(d / ".oculto", "no");
  fs::create_directory(d / ".git");
  fs::create_symlink(d / "beta", d / "enlace");        // followed: a file of 3 bytes
  fs::create_symlink(d / "no hay", d / "roto");        // unreadable metadata: left out
  fs::create_symlink(d / "Zoo", d / "a la carpeta");   // followed: a folder
  escribir(d / "grande", std::string(5000, 'g'));

  auto c = pedir(s, d.string());
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.ruta, d.string());
  EXPECT_EQ(c.padre, d.parent_path().string());
  EXPECT_EQ(nombres(c), (std::vector<std::string>{"a la carpeta", "docs", "Docs2", "Zoo", "ab", "Alfa",
                                                  "alfa.txt", "beta", "enlace", "grande", "zeta",
                                                  "ábaco", "Ñandú"}));
  for (const auto& e : c.entradas) {
    if (e.carpeta) EXPECT_EQ(e.tamano, 0u) << e.nombre;
    else EXPECT_EQ(e.tamano, e.nombre == "grande" ? 5000u : 3u) << e.nombre;
  }
}

TEST(Carpeta, SeCortaEnDosMilDespuesDeOrdenar) {
  Sesion s;
  s.visor_atiende = false;
  const fs::path& d = s.carpeta_host.ruta();
  for (int i = 0; i < 2500; ++i) escribir(d / fmt_nombre(i), "");
  fs::create_directory(d / "zz carpeta");
  auto c = pedir(s, d.string());
  ASSERT_EQ(c.entradas.size(), ar::ENTRADAS_LISTADO);
  EXPECT_EQ(c.entradas.front(), (pr::EntradaCarpeta{"zz carpeta", true, 0}));
  EXPECT_EQ(c.entradas[1].nombre, fmt_nombre(0));
  EXPECT_EQ(c.entradas.back().nombre, fmt_nombre(1998));
}

TEST(Carpeta, FaltaLaCarpetaYLaRaiz) {
  Sesion s;
  s.visor_atiende = false;
  std::string falta = (s.carpeta_host / "no está").string();
  auto c = pedir(s, falta);
  EXPECT_EQ(c, (pr::Carpeta{falta, s.carpeta_host.ruta().string(), {},
                            "No se pudo abrir esa carpeta (" + std::system_category().message(ENOENT) + ")."}));
  escribir(s.carpeta_host / "archivo", "x");
  auto no_carpeta = pedir(s, (s.carpeta_host / "archivo").string());
  EXPECT_TRUE(no_carpeta.error.starts_with("No se pudo abrir esa carpeta (")) << no_carpeta.error;

  auto raiz = pedir(s, "/");
  EXPECT_EQ(raiz.ruta, "/");
  EXPECT_EQ(raiz.padre, "");
  EXPECT_EQ(raiz.error, "");
  EXPECT_FALSE(raiz.entradas.empty());
}

TEST(Carpeta, Padres) {
  const std::pair<std::string, std::string> casos[] = {
      {"/", ""}, {"/home", "/"}, {"/home/ana", "/home"}, {"/home/ana/", "/home"}, {"//", ""}, {"docs", ""},
      {"docs/a", "docs"}};
  for (const auto& [ruta, padre] : casos) EXPECT_EQ(ar::padre_de(ruta), padre) << ruta;
}

}  // namespace
