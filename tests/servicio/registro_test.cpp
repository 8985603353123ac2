// servicio.log: the line form and where lines may go.

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "comun.h"

namespace prueba {
namespace {

std::tm hora(int anio, int mes, int dia, int h, int m, int s) {
  std::tm t{};
  t.tm_year = anio - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = dia;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(Registro, FormaDeLaLinea) {
  const std::vector<std::pair<std::tm, std::string>> casos = {
      {hora(2025, 3, 7, 9, 5, 2), "2025-03-07 09:05:02 texto\n"},
      {hora(2025, 12, 31, 23, 59, 59), "2025-12-31 23:59:59 texto\n"},
      {hora(2026, 1, 1, 0, 0, 0), "2026-01-01 00:00:00 texto\n"},
      {hora(987, 1, 2, 3, 4, 5), "0987-01-02 03:04:05 texto\n"},
  };
  for (const auto& [t, esperada] : casos) EXPECT_EQ(servicio::linea_de_registro(t, "texto"), esperada);
  // Written as given, line ends included.
  EXPECT_EQ(servicio::linea_de_registro(hora(2025, 1, 1, 0, 0, 0), "a\nb"),
            "2025-01-01 00:00:00 a\nb\n");
}

class RegistroEnCarpeta : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  }
  fixtures::CarpetaPrueba carpeta_;
};

TEST_F(RegistroEnCarpeta, CreaLaCarpetaYAgregaLineasEnteras) {
  const fs::path dir = carpeta_ / "var" / "log" / "brena-tolva";
  const servicio::Registro r(dir);
  const std::string largo(100000, 'l');
  r.escribir("uno");
  r.escribir(largo);
  EXPECT_EQ(lineas_de(dir / "servicio.log"), (std::vector<std::string>{"uno", largo}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Two threads at once: every line whole.
  auto escribir = [&](char c) {
    for (int i = 0; i < 300; ++i) r.escribir(std::string(500, c));
  };
  std::thread a(escribir, 'a'), b(escribir, 'b');
  a.join();
  b.join();
  auto lineas = lineas_de(dir / "servicio.log");
  ASSERT_EQ(lineas.size(), 602u);
  for (std::size_t i = 2; i < lineas.size(); ++i)
    EXPECT_TRUE(lineas[i] == std::string(500, 'a') || lineas[i] == std::string(500, 'b')) << i;
}

TEST_F(RegistroEnCarpeta, NuncaEnUnaCarpetaQueOtroPuedaCambiar) {
  const fs::path root_alone = carpeta_ / "buena";
  fs::create_directory(root_alone);
  struct Caso {
    std::string que;
    std::function<fs::path()> preparar;
  };
  const std::vector<Caso> casos = {
      {"una carpeta en la que todos escriben",
       [&] {
         const fs::path p = carpeta_ / "abierta";
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
         return p;
       }},
      {"una carpeta de otro usuario",
       [&] {
         const fs::path p = carpeta_ / "ajena";
         fs::create_directory(p);
         ::chown(p.c_str(), USUARIO, USUARIO);
         return p;
       }},
      {"un enlace simbólico a una carpeta de root",
       [&] {
         fs::create_directory_symlink(root_alone, carpeta_ / "enlace");
         return carpeta_ / "enlace";
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const fs::path p = c.preparar();
    servicio::Registro(p).escribir("no");
    EXPECT_FALSE(fs::exists(p / "servicio.log"));
  }
  EXPECT_FALSE(fs::exists(root_alone / "servicio.log"));

  // Nor through a link in place of the file.
  fs::create_symlink(carpeta_ / "otro-archivo", root_alone / "servicio.log");
  servicio::Registro(root_alone).escribir("no");
  EXPECT_FALSE(fs::exists(carpeta_ / "otro-archivo"));
}

}  // namespace
}  // namespace prueba
