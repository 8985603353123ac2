// Interoperability with an independent implementation: tests/fixtures/par_canal.py plays
// the other end with python3-spake2 and python3-cryptography over real loopback TCP.

#include <gtest/gtest.h>

#include <string>

#include "nucleo/canal.h"
#include "tests/fixtures/proceso.h"
#include "tests/fixtures/red.h"

namespace {

using namespace nucleo;
using namespace nucleo::protocolo;

const std::string GUION = std::string(TOLVA_FIXTURES) + "/par_canal.py";

// The byte pattern the script fills and checks its chunks with.
Bytes patron(std::size_t largo, std::uint32_t semilla) {
  Bytes b(largo);
  for (std::size_t i = 0; i < largo; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + semilla) % 251);
  return b;
}

Mensaje recibir(canal::Lector& l) {
  auto m = canal::recibir_mensaje(l);
  EXPECT_TRUE(m.has_value()) << m.error().mostrar();
  return m ? *m : Mensaje(Rechazo{"nada"});
}

std::string linea(fixtures::Proceso& p) { return p.leer_linea().value_or("(nada)"); }

struct PythonVisor {
  fixtures::Escucha escucha = fixtures::escuchar_loopback();
  fixtures::Proceso python;
  fixtures::Fd socket;
  canal::Canal canal;

  explicit PythonVisor(const std::string& clave)
      : python(fixtures::PYTHON, {GUION, "visor", std::to_string(escucha.puerto), clave}),
        socket(fixtures::aceptar(escucha)),
        canal(std::move(*canal::crear_canal(socket.get()))) {}
};

TEST(Interop, PythonComoVisorContraNuestroAnfitrion) {
  PythonVisor p("042817");
  ASSERT_TRUE(canal::negociar_como_anfitrion(p.canal, canal::bytes_de("042817")));
  EXPECT_EQ(linea(p.python), "SELLADO");
  EXPECT_EQ(recibir(p.canal.lector), Mensaje(Hola{"python", 3, 2, 11}));
  EXPECT_EQ(recibir(p.canal.lector), Mensaje(Trozo{1, patron(200000, 1)}));
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Bienvenida{"tolva", 1920, 1080, 2, 11}));
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Trozo{2, patron(300000, 2)}));
  EXPECT_EQ(linea(p.python), "BIENVENIDA tolva 1920 1080 2 11");
  EXPECT_EQ(linea(p.python), "TROZO 2 300000 bien");
  EXPECT_EQ(recibir(p.canal.lector), Mensaje(Adios{}));
  EXPECT_EQ(p.python.esperar(), 0);
}

TEST(Interop, PythonComoVisorConOtraClave) {
  PythonVisor p("111111");
  ASSERT_TRUE(canal::negociar_como_anfitrion(p.canal, canal::bytes_de("222222")));
  auto m = canal::recibir_mensaje(p.canal.lector);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), ErrorNucleo::llave_distinta());
  // The chunk behind it fails the same way; reading it also frees the script's send.
  m = canal::recibir_mensaje(p.canal.lector);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), ErrorNucleo::llave_distinta());
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Bienvenida{"tolva", 1, 1, 1, 0}));
  EXPECT_EQ(linea(p.python), "SELLADO");
  EXPECT_EQ(linea(p.python), "LLAVE_DISTINTA");
}

struct PythonAnfitrion {
  fixtures::Proceso python;
  fixtures::Fd socket;
  canal::Canal canal;

  explicit PythonAnfitrion(const std::string& clave)
      : python(fixtures::PYTHON, {GUION, "anfitrion", clave}),
        socket(fixtures::conectar_loopback(puerto(python))),
        canal(std::move(*canal::crear_canal(socket.get()))) {}

  static std::uint16_t puerto(fixtures::Proceso& p) {
    const std::string l = p.leer_linea().value_or("PUERTO 0");
    return static_cast<std::uint16_t>(std::stoi(l.substr(l.find(' ') + 1)));
  }
};

TEST(Interop, PythonComoAnfitrionContraNuestroVisor) {
  PythonAnfitrion p("clave desatendida");
  ASSERT_TRUE(canal::negociar_como_visor(p.canal, canal::bytes_de("clave desatendida")));
  EXPECT_EQ(linea(p.python), "SELLADO");
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Hola{"tolva", 3, 2, 11}));
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Trozo{1, patron(200000, 1)}));
  EXPECT_EQ(linea(p.python), "HOLA tolva 3 2 11");
  EXPECT_EQ(linea(p.python), "TROZO 1 200000 bien");
  EXPECT_EQ(recibir(p.canal.lector), Mensaje(Bienvenida{"python", 1280, 720, 2, 15}));
  EXPECT_EQ(recibir(p.canal.lector), Mensaje(Trozo{2, patron(300000, 2)}));
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Adios{}));
  EXPECT_EQ(linea(p.python), "ADIOS");
  EXPECT_EQ(p.python.esperar(), 0);
}

TEST(Interop, PythonComoAnfitrionConOtraClave) {
  PythonAnfitrion p("123456");
  ASSERT_TRUE(canal::negociar_como_visor(p.canal, canal::bytes_de("654321")));
  ASSERT_TRUE(canal::enviar_mensaje(p.canal.escritor, Hola{"tolva", 3, 2, 11}));
  EXPECT_EQ(linea(p.python), "SELLADO");
  EXPECT_EQ(linea(p.python), "LLAVE_DISTINTA");
  auto m = canal::recibir_mensaje(p.canal.lector);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), ErrorNucleo::llave_distinta());
}

}  // namespace
