// The sealed machine configuration on disk, and its reading rules.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "comun.h"
#include "plataforma/credencial.h"

namespace prueba {
namespace {

namespace pl = plataforma;

class Credencial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  }
  fs::path datos() const { return carpeta_ / "datos"; }
  fs::path archivo() const { return datos() / pl::ARCHIVO_CREDENCIAL; }
  fs::path clave() const { return datos() / pl::ARCHIVO_CLAVE_MAQUINA; }

  fixtures::CarpetaPrueba carpeta_;
};

mode_t modo(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void escribir(const fs::path& p, std::string_view texto) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << texto;
}

TEST_F(Credencial, LoQueSeGuardaSeLeeIgual) {
  const std::vector<std::string> contenidos = {
      "",
      "servidor=encuentro.example\nidentidad=123456789 " + std::string(64, 'a'),
      std::string("con\0nulo y \xFF\xFE que no es UTF-8", 30),
      std::string(pl::MAXIMO_PEDIDO, 'x'),
  };
  for (const auto& c : contenidos) {
    SCOPED_TRACE(c.size());
    ASSERT_TRUE(pl::guardar_credencial(datos(), c));
    EXPECT_EQ(pl::leer_credencial(datos()), c);
  }
  // Root's alone, and the text is nowhere in the clear.
  EXPECT_EQ(modo(datos()), 0700u);
  EXPECT_EQ(modo(archivo()), 0600u);
  EXPECT_EQ(modo(clave()), 0600u);
  ASSERT_TRUE(pl::guardar_credencial(datos(), "clave=70617373776f7264"));
  std::ifstream f(archivo(), std::ios::binary);
  const std::string crudo((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(crudo.find("clave="), std::string::npos);
  EXPECT_FALSE(fs::exists(datos() / "credencial.bin.nuevo"));
}

TEST_F(Credencial, OtraClaveDeMaquinaLeeNada) {
  ASSERT_TRUE(pl::guardar_credencial(datos(), "servidor=x"));
  // As if the file came from another machine, or the key were made anew.
  escribir(clave(), std::string(32, 'k'));
  ::chmod(clave().c_str(), 0600);
  EXPECT_EQ(pl::leer_credencial(datos()), std::nullopt);
  // The next save replaces it, under the key that is there.
  ASSERT_TRUE(pl::guardar_credencial(datos(), "servidor=y"));
  EXPECT_EQ(pl::leer_credencial(datos()), "servidor=y");
  // A file changed by one byte does not unseal.
  std::fstream f(archivo(), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(-1, std::ios::end);
  f.put('\x00');
  f.close();
  EXPECT_EQ(pl::leer_credencial(datos()), std::nullopt);
}

TEST_F(Credencial, OtroIdDeMaquinaLeeNada) {
  if (!fixtures::cambiar_id_de_maquina("0123456789abcdef0123456789abcdef"))
    GTEST_SKIP() << "esta máquina no tiene /etc/machine-id";
  ASSERT_TRUE(pl::guardar_credencial(datos(), "servidor=x"));
  EXPECT_EQ(pl::leer_credencial(datos()), "servidor=x");
  ASSERT_TRUE(fixtures::cambiar_id_de_maquina("fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(pl::leer_credencial(datos()), std::nullopt);
}

TEST_F(Credencial, UnaEscrituraFallidaDejaElArchivoAnterior) {
  fixtures::entrar_en_espacio_privado();
  fs::create_directory(datos());
  // A small disk of its own, so a large configuration does not fit.
  ASSERT_EQ(::mount("tmpfs", datos().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  ASSERT_TRUE(pl::guardar_credencial(datos(), "servidor=antes"));
  auto r = pl::guardar_credencial(datos(), std::string(200000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOSPC);
  EXPECT_EQ(pl::leer_credencial(datos()), "servidor=antes");
  EXPECT_FALSE(fs::exists(datos() / "credencial.bin.nuevo"));
  ::umount2(datos().c_str(), MNT_DETACH);
}

TEST_F(Credencial, SoloEnUnaCarpetaQueEsDeRootYNadaMas) {
  // A real configuration elsewhere, which none of the places below may lead to.
  const fs::path buena = carpeta_ / "buena";
  ASSERT_TRUE(pl::guardar_credencial(buena, "servidor=x"));

  struct Caso {
    std::string que;
    std::function<fs::path()> preparar;
  };
  const std::vector<Caso> casos = {
      {"un enlace simbólico a la carpeta",
       [&] {
         fs::create_directory_symlink(buena, carpeta_ / "enlace");
         return carpeta_ / "enlace";
       }},
      {"una carpeta de otro usuario",
       [&] {
         const fs::path p = carpeta_ / "ajena";
         fs::copy(buena, p);
         ::chown(p.c_str(), USUARIO, USUARIO);
         return p;
       }},
      {"una carpeta en la que otros escriben",
       [&] {
         const fs::path p = carpeta_ / "abierta";
         fs::copy(buena, p);
         ::chmod(p.c_str(), 0777);
         return p;
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const fs::path p = c.preparar();
    EXPECT_EQ(pl::leer_credencial(p), std::nullopt);
    auto r = pl::guardar_credencial(p, "servidor=otro");
    EXPECT_FALSE(r);
    pl::borrar_credencial(p);
  }
  // Nothing above reached the real one.
  EXPECT_EQ(pl::leer_credencial(buena), "servidor=x");

  // The file itself as a link, or another user's, is not read.
  const fs::path con_enlace = carpeta_ / "con-enlace";
  ASSERT_TRUE(pl::guardar_credencial(con_enlace, "servidor=z"));
  fs::remove(con_enlace / pl::ARCHIVO_CREDENCIAL);
  fs::create_symlink(buena / pl::ARCHIVO_CREDENCIAL, con_enlace / pl::ARCHIVO_CREDENCIAL);
  fs::copy_file(buena / pl::ARCHIVO_CLAVE_MAQUINA, con_enlace / pl::ARCHIVO_CLAVE_MAQUINA,
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(pl::leer_credencial(con_enlace), std::nullopt);
  // A key that others may read is no key.
  ::chmod((buena / pl::ARCHIVO_CLAVE_MAQUINA).c_str(), 0644);
  EXPECT_EQ(pl::leer_credencial(buena), std::nullopt);
}

TEST_F(Credencial, SinCarpetaNoHayArchivo) {
  EXPECT_EQ(pl::leer_credencial(std::nullopt), std::nullopt);
  auto r = pl::guardar_credencial(std::nullopt, "servidor=x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOENT);
  pl::borrar_credencial(std::nullopt);
  EXPECT_EQ(pl::leer_credencial(datos()), std::nullopt);
}

TEST_F(Credencial, BorrarQuitaElArchivo) {
  ASSERT_TRUE(pl::guardar_credencial(datos(), "servidor=x"));
  ::chmod(archivo().c_str(), 0400);
  pl::borrar_credencial(datos());
  EXPECT_FALSE(fs::exists(archivo()));
  EXPECT_EQ(pl::leer_credencial(datos()), std::nullopt);
  pl::borrar_credencial(datos());
}

TEST(TextoCredencial, ReglasDeLectura) {
  struct Caso {
    std::string texto;
    std::string clave;
    bool tiene;
    std::optional<std::string> valor;
  };
  const std::vector<Caso> casos = {
      {"servidor=x\nidentidad=y", "identidad", true, "y"},
      {"servidor=x\r\nidentidad=y\r\n", "servidor", true, "x"},
      // A CR at the very end, without LF, stays in the value.
      {"servidor=x\r", "servidor", true, "x\r"},
      {"credencial=", "credencial", true, ""},
      {"clave\nservidor=x", "clave", false, std::nullopt},
      {"clave=1\nclave=2", "clave", true, "2"},
      {"clave=1\nclave", "clave", true, "1"},
      {"Clave=1", "clave", false, std::nullopt},
      {" clave=1", "clave", false, std::nullopt},
      {"clave=a=b", "clave", true, "a=b"},
      {"", "clave", false, std::nullopt},
      {"\n\n=x", "", true, "x"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(pl::tiene_entrada(c.texto, c.clave), c.tiene);
    EXPECT_EQ(pl::valor_de_entrada(c.texto, c.clave), c.valor);
  }
}

}  // namespace
}  // namespace prueba
