// The helper's reading of the machine's configuration and of its command line: which mode it
// shares in, and what it hands the host.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ayudante/arranque.h"
#include "ayudante/credencial.h"

namespace {

namespace ay = ayudante;
using Modo = ay::ModoAyudante;

const std::string CLAVE_EQUIPO(64, 'a');
const std::string IDENTIDAD = "123456789 " + CLAVE_EQUIPO;
const std::string SECRETO_16 = "00112233445566778899aabbccddeeff";
const std::string SECRETO_15 = "00112233445566778899aabbccddee";
const std::string CLAVE_HEX = "636c617665206465206475656e6f";  // "clave de dueno"

std::string base(std::string_view resto) {
  return fmt::format("servidor=wss://tolva.example\nidentidad={}\n{}", IDENTIDAD, resto);
}

TEST(Credencial, ElModoSegunLoQueHayEnElArchivo) {
  struct Caso {
    std::string nombre;
    std::string texto;
    bool por_servidor;
    Modo modo;
    std::optional<std::string> clave;  // the password the host gets
    bool secreto;                      // the host gets the company secret
  };
  const std::string local = "ayudante: sin configuración del sistema; comparto solo por la red local";
  const std::vector<Caso> casos = {
      {"vacío", "", false, Modo::PorCodigo, {}, false},
      {"servidor e identidad", base(""), true, Modo::PorCodigo, {}, false},
      {"empresa sobre dueño",
       base(fmt::format("secreto={}\nclave={}\ncredencial=tok\n", SECRETO_16, CLAVE_HEX)), true,
       Modo::DesatendidoEmpresa, std::string(), true},
      {"secreto de 15 bytes", base(fmt::format("secreto={}\nclave={}\ncredencial=tok", SECRETO_15, CLAVE_HEX)),
       true, Modo::DesatendidoDueno, "clave de dueno", false},
      {"secreto con espacios", base(fmt::format("secreto= {} \ncredencial=tok", SECRETO_16)), true,
       Modo::DesatendidoEmpresa, std::string(), true},
      {"dueño", base(fmt::format("clave={}\ncredencial=tok", CLAVE_HEX)), true, Modo::DesatendidoDueno,
       "clave de dueno", false},
      {"sin credencial", base(fmt::format("secreto={}\nclave={}", SECRETO_16, CLAVE_HEX)), true,
       Modo::PorCodigo, {}, false},
      {"identidad con el ID agrupado",
       fmt::format("servidor=wss://h\nidentidad=123 456 789 {}\nclave={}\ncredencial=tok", CLAVE_EQUIPO, CLAVE_HEX),
       false, Modo::PorCodigo, {}, false},
      {"identidad con dos espacios",
       fmt::format("servidor=wss://h\nidentidad=123456789  {}\nsecreto={}\ncredencial=t", CLAVE_EQUIPO, SECRETO_16),
       false, Modo::PorCodigo, {}, false},
      {"sin servidor", fmt::format("identidad={}\nclave={}\ncredencial=tok", IDENTIDAD, CLAVE_HEX), false,
       Modo::PorCodigo, {}, false},
      {"la última línea decide aunque no sirva",
       base(fmt::format("clave={}\ncredencial=tok\nclave=6g6c", CLAVE_HEX)), true, Modo::PorCodigo, {}, false},
      {"la última línea decide cuando sirve", base(fmt::format("clave=zz\ncredencial=tok\nclave={}", CLAVE_HEX)),
       true, Modo::DesatendidoDueno, "clave de dueno", false},
      {"hex de largo impar", base("clave=636\ncredencial=tok"), true, Modo::PorCodigo, {}, false},
      {"clave que no es UTF-8", base("clave=c3\ncredencial=tok"), true, Modo::PorCodigo, {}, false},
      {"trozos con signo", base("clave=+4+1\ncredencial=tok"), true, Modo::DesatendidoDueno,
       std::string("\x04\x01"), false},
      {"claves con mayúscula o espacio no cuentan",
       base(fmt::format("Clave={}\n clave={}\ncredencial=tok", CLAVE_HEX, CLAVE_HEX)), true, Modo::PorCodigo,
       {}, false},
      {"CR LF", fmt::format("servidor=wss://h\r\nidentidad={}\r\nclave={}\r\ncredencial=tok\r\n", IDENTIDAD, CLAVE_HEX),
       true, Modo::DesatendidoDueno, "clave de dueno", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto plan = ay::planear(ay::leer_datos(c.texto));
    EXPECT_EQ(plan.por_servidor, c.por_servidor);
    EXPECT_EQ(plan.modo, c.modo);
    const auto& d = plan.configuracion.desatendido;
    ASSERT_EQ(d.has_value(), c.clave.has_value());
    if (!c.por_servidor) {
      EXPECT_EQ(plan.linea, local);
      EXPECT_FALSE(plan.configuracion.identidad);
      continue;
    }
    EXPECT_EQ(plan.linea, fmt::format("ayudante: comparto por internet con el ID 123456789, {}",
                                      ay::texto_de_modo(c.modo)));
    EXPECT_EQ(plan.configuracion.identidad->id, 123456789u);
    EXPECT_EQ(plan.configuracion.puerto, 47800);
    if (!d) continue;
    EXPECT_EQ(std::string(d->clave.begin(), d->clave.end()), *c.clave);
    EXPECT_EQ(d->secreto.has_value(), c.secreto);
    EXPECT_TRUE(d->pase);
    EXPECT_TRUE(plan.pase);
  }
}

// The server text goes as written: a CR before a line end goes with the line end, one at the
// very end of the text stays.
TEST(Credencial, ElServidorTalComoEstaEscrito) {
  auto plan = ay::planear(ay::leer_datos(fmt::format("identidad={}\r\nservidor= wss://h/ruta \r", IDENTIDAD)));
  EXPECT_EQ(plan.servidor, " wss://h/ruta \r");
  plan = ay::planear(ay::leer_datos(fmt::format("identidad={}\nservidor=wss://h\r\n", IDENTIDAD)));
  EXPECT_EQ(plan.servidor, "wss://h");
}

TEST(Credencial, LaClaveDelDueno) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos = {
      {"41", "A"},          {" \t41\u3000", "A"}, {"c3a9", "é"},        {"+a+B", "\n\x0b"},
      {"", std::nullopt},   {"  ", std::nullopt}, {"4", std::nullopt},  {"4g", std::nullopt},
      {"-1", std::nullopt}, {"ff", std::nullopt}, {"é0", std::nullopt}, {"0x41", std::nullopt},
  };
  for (const auto& [valor, clave] : casos) EXPECT_EQ(ay::leer_clave(valor), clave) << valor;
}

TEST(LineaDeOrdenes, SoloElNumeroDeSesion) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<V, std::optional<std::uint32_t>>> casos = {
      {{"--servicio", "--sesion", "7"}, 7},
      {{"--sesion", "+7"}, 7},
      {{"--sesion", "4294967295"}, 4294967295u},
      {{"--sesion", "7", "--sesion", "8"}, 7},
      {{"--sesion"}, std::nullopt},
      {{"--sesion", "-1"}, std::nullopt},
      {{"--sesion", "siete"}, std::nullopt},
      {{"--sesion", ""}, std::nullopt},
      {{"--sesion", "4294967296"}, std::nullopt},
      {{"--sesion=7"}, std::nullopt},
      {{"--servicio"}, std::nullopt},
  };
  for (const auto& [args, sesion] : casos) {
    auto l = ay::leer_linea_de_ordenes(args);
    EXPECT_EQ(l.sesion, sesion) << fmt::format("{}", fmt::join(args, " "));
  }
  EXPECT_EQ(ay::linea_de_arranque(7), "ayudante 0.15.0: arrancó (sesión 7)");
  EXPECT_EQ(ay::linea_de_arranque(std::nullopt), "ayudante 0.15.0: arrancó");
  // The session the service named is kept as written, for logind.
  EXPECT_EQ(ay::leer_linea_de_ordenes(V{"--sesion", "c2"}).nombre_sesion, "c2");
}

}  // namespace
