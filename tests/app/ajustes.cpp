// ajustes.json: the writer's exact bytes, the strict reader, the atomic write and the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/ajustes.h"

namespace {

namespace fs = std::filesystem;
using app::Ajustes;

const std::string CLAVE_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string IDENTIDAD = "123456789 " + CLAVE_HEX;

Ajustes base() {
  Ajustes a;
  a.identidad.id = 123456789;
  for (std::size_t i = 0; i < a.identidad.clave.size(); ++i) a.identidad.clave[i] = static_cast<std::uint8_t>(i);
  a.servidor = "tolva.tesvar.com";
  return a;
}

struct Carpeta {
  Carpeta() {
    std::string p = (fs::temp_directory_path() / "tolva-ajustes-XXXXXX").string();
    if (!mkdtemp(p.data())) throw std::runtime_error("mkdtemp");
    ruta = p;
  }
  ~Carpeta() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
  std::vector<std::string> nombres() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(ruta)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  fs::path ruta;
};

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void escribir(const fs::path& p, const std::string& t) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << t;
}

TEST(Ajustes, ElEscritorByteAByte) {
  Ajustes minimo = base();
  Ajustes completo = base();
  completo.servidor = "a\"b\\c/d \b\f\n\r\t\x01\x1f\x7f ñ€";
  completo.cuenta = app::Cuenta{"ana@ejemplo.com"};
  completo.desatendido = true;
  completo.empresa = app::Empresa{"Soporte «Norte»", std::nullopt};
  Ajustes con_grupo = base();
  con_grupo.empresa = app::Empresa{"E", "Grupo 1"};
  Ajustes invalido = base();
  invalido.servidor = "a\xff" "b";

  const std::pair<Ajustes, std::string> casos[] = {
      {minimo,
       "{\n"
       "  \"identidad\": \"" + IDENTIDAD + "\",\n"
       "  \"servidor\": \"tolva.tesvar.com\",\n"
       "  \"cuenta\": null,\n"
       "  \"desatendido\": false,\n"
       "  \"empresa\": null\n"
       "}"},
      {completo,
       "{\n"
       "  \"identidad\": \"" + IDENTIDAD + "\",\n"
       "  \"servidor\": \"a\\\"b\\\\c/d \\b\\f\\n\\r\\t\\u0001\\u001f\x7f ñ€\",\n"
       "  \"cuenta\": {\n"
       "    \"correo\": \"ana@ejemplo.com\"\n"
       "  },\n"
       "  \"desatendido\": true,\n"
       "  \"empresa\": {\n"
       "    \"nombre\": \"Soporte «Norte»\",\n"
       "    \"grupo\": null\n"
       "  }\n"
       "}"},
      {con_grupo,
       "{\n"
       "  \"identidad\": \"" + IDENTIDAD + "\",\n"
       "  \"servidor\": \"tolva.tesvar.com\",\n"
       "  \"cuenta\": null,\n"
       "  \"desatendido\": false,\n"
       "  \"empresa\": {\n"
       "    \"nombre\": \"E\",\n"
       "    \"grupo\": \"Grupo 1\"\n"
       "  }\n"
       "}"},
  };
  for (const auto& [a, texto] : casos) {
    EXPECT_EQ(app::texto_ajustes(a), texto);
    // And it reads back as the same settings.
    EXPECT_EQ(app::interpretar_ajustes(texto), a) << texto;
  }
  // A byte that is not UTF-8 is written as U+FFFD, so the file still reads.
  const auto leido = app::interpretar_ajustes(app::texto_ajustes(invalido));
  ASSERT_TRUE(leido);
  EXPECT_EQ(leido->servidor, "a\xEF\xBF\xBD" "b");
}

TEST(Ajustes, ElLectorEstricto) {
  const std::string id = "\"identidad\": \"" + IDENTIDAD + "\"";
  const std::string srv = "\"servidor\": \"s\"";
  auto objeto = [&](const std::string& resto) { return "{" + id + ", " + srv + resto + "}"; };
  Ajustes s = base();
  s.servidor = "s";
  auto con = [&](auto cambio) {
    Ajustes a = s;
    cambio(a);
    return std::optional<Ajustes>(a);
  };
  const std::nullopt_t no = std::nullopt;
  const std::vector<std::pair<std::string, std::optional<Ajustes>>> casos = {
      {objeto(""), s},
      {" \r\n\t" + objeto("") + " \n", s},
      // Other order, unknown keys (given twice, too) with any value.
      {"{\"futuro\": {\"a\": [1, {\"b\": null}]}, " + srv + ", \"futuro\": 2, \"desatendido\": true, " + id + "}",
       con([](Ajustes& a) { a.desatendido = true; })},
      {objeto(", \"cuenta\": {\"correo\": \"c@d\", \"extra\": 1}"),
       con([](Ajustes& a) { a.cuenta = app::Cuenta{"c@d"}; })},
      {objeto(", \"empresa\": {\"nombre\": \"E\"}"), con([](Ajustes& a) { a.empresa = app::Empresa{"E", {}}; })},
      {objeto(", \"empresa\": {\"grupo\": null, \"otra\": 3, \"nombre\": \"E\"}"),
       con([](Ajustes& a) { a.empresa = app::Empresa{"E", {}}; })},
      {objeto(", \"empresa\": {\"nombre\": \"E\", \"grupo\": \"G\"}"),
       con([](Ajustes& a) { a.empresa = app::Empresa{"E", "G"}; })},
      {"{\"identidad\": \"123456789 " + CLAVE_HEX + "\", \"servidor\": \"\"}",
       con([](Ajustes& a) { a.servidor = ""; })},
      // Upper-case hex reads; white space around the identity is trimmed.
      {"{\"identidad\": \"  123456789 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F \", " +
           srv + "}",
       s},
      // The array form, in key order, may stop after any of the last three.
      {"[\"" + IDENTIDAD + "\", \"s\"]", s},
      {"[\"" + IDENTIDAD + "\", \"s\", {\"correo\": \"c@d\"}, true, {\"nombre\": \"E\", \"grupo\": null}]",
       con([](Ajustes& a) {
         a.cuenta = app::Cuenta{"c@d"};
         a.desatendido = true;
         a.empresa = app::Empresa{"E", {}};
       })},
      // Refused.
      {"", no},
      {"   ", no},
      {"\"texto\"", no},
      {"\xEF\xBB\xBF" + objeto(""), no},
      {objeto("") + " x", no},
      {objeto("") + "{}", no},
      {"{" + srv + "}", no},
      {"{" + id + "}", no},
      {objeto(", \"desatendido\": null"), no},
      {objeto(", \"desatendido\": 1"), no},
      {"{" + id + ", \"servidor\": 5}", no},
      {objeto(", " + id), no},
      {objeto(", \"cuenta\": null, \"cuenta\": null"), no},
      {objeto(", \"cuenta\": \"c@d\""), no},
      {objeto(", \"cuenta\": {}"), no},
      {objeto(", \"cuenta\": {\"correo\": 5}"), no},
      {objeto(", \"cuenta\": {\"correo\": \"a\", \"correo\": \"b\"}"), no},
      {objeto(", \"empresa\": {\"grupo\": \"G\"}"), no},
      {objeto(", \"empresa\": {\"nombre\": \"E\", \"grupo\": 7}"), no},
      {objeto(", \"empresa\": {\"nombre\": \"E\", \"nombre\": \"F\"}"), no},
      {objeto(", \"empresa\": []"), no},
      {"{\"identidad\": \"123456789  " + CLAVE_HEX + "\", " + srv + "}", no},
      {"{\"identidad\": \"123456789\\t" + CLAVE_HEX + "\", " + srv + "}", no},
      {"{\"identidad\": \"023456789 " + CLAVE_HEX + "\", " + srv + "}", no},
      {"{\"identidad\": \"123456789 " + CLAVE_HEX + "00\", " + srv + "}", no},
      {"{\"identidad\": \"123456789\", " + srv + "}", no},
      {"{\"identidad\": \"123456789 " + CLAVE_HEX + "\", \"servidor\": \"\xff\"}", no},
      {"[\"" + IDENTIDAD + "\"]", no},
      {"[\"" + IDENTIDAD + "\", \"s\", null, false, null, null]", no},
      {"[\"" + IDENTIDAD + "\", \"s\", {\"correo\": \"a\", \"correo\": \"b\"}]", no},
      {"[\"" + IDENTIDAD + "\", \"s\", null, null]", no},
      {"{" + id + ", " + srv, no},
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(app::interpretar_ajustes(texto), esperado) << texto;
}

TEST(Ajustes, SeEscribeEnteroConPermisosDeDuenoYSinRestos) {
  Carpeta c;
  const fs::path ruta = c.ruta / "config" / "com.tesvar.tolva" / "ajustes.json";
  Ajustes a = base();
  a.cuenta = app::Cuenta{"x@y"};
  ASSERT_TRUE(app::escribir_ajustes(ruta, a));
  EXPECT_EQ(leer(ruta), app::texto_ajustes(a));
  EXPECT_EQ(app::leer_ajustes(ruta), a);
  struct stat st{};
  ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.cuenta.reset();
  ASSERT_TRUE(app::escribir_ajustes(ruta, a));
  EXPECT_EQ(app::leer_ajustes(ruta), a);
  EXPECT_EQ(fs::path(ruta).parent_path(), ruta.parent_path());
  std::vector<std::string> quedan;
  for (const auto& e : fs::directory_iterator(ruta.parent_path())) quedan.push_back(e.path().filename().string());
  EXPECT_EQ(quedan, std::vector<std::string>{"ajustes.json"});
  // A folder that cannot be made is reported, not thrown.
  EXPECT_FALSE(app::escribir_ajustes(ruta / "dentro" / "ajustes.json", a));
}

TEST(Ajustes, UnaEscrituraCortadaDejaElArchivoAnterior) {
  Carpeta c;
  const fs::path ruta = c.ruta / "ajustes.json";
  // Large enough that each write takes a while.
  Ajustes uno = base();
  uno.servidor = std::string(256 << 10, 'a');
  Ajustes dos = base();
  dos.servidor = std::string(256 << 10, 'b');
  dos.desatendido = true;
  ASSERT_TRUE(app::escribir_ajustes(ruta, uno));
  std::mt19937 azar(7);
  for (int vuelta = 0; vuelta < 8; ++vuelta) {
    const pid_t hijo = ::fork();
    ASSERT_GE(hijo, 0);
    if (hijo == 0) {
      for (int i = 0;; ++i) (void)app::escribir_ajustes(ruta, i % 2 ? uno : dos);
    }
    // Killed on every way out, a failed assertion included.
    struct Hijo {
      pid_t pid;
      void matar() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
      ~Hijo() { matar(); }
    } escritor{hijo};
    // While the other process writes, the file always holds one whole version...
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + azar() % 60);
    for (int n = 0; n < 5 || std::chrono::steady_clock::now() < hasta; ++n) {
      const auto leido = app::leer_ajustes(ruta);
      ASSERT_TRUE(leido && (*leido == uno || *leido == dos)) << "vuelta " << vuelta;
    }
    // ... and so it does after that process is killed in the middle of its work.
    escritor.matar();
    const auto leido = app::leer_ajustes(ruta);
    ASSERT_TRUE(leido && (*leido == uno || *leido == dos)) << "vuelta " << vuelta;
  }
}

TEST(Ajustes, AlArrancar) {
  Carpeta c;
  const fs::path ruta = c.ruta / "com.tesvar.tolva" / "ajustes.json";

  // No folder at all: a fresh identity with the default server, written at once.
  const auto primero = app::abrir_ajustes(ruta);
  EXPECT_TRUE(primero.nuevos);
  EXPECT_FALSE(primero.apartado);
  EXPECT_EQ(primero.ajustes.servidor, "tolva.tesvar.com");
  EXPECT_FALSE(primero.ajustes.cuenta || primero.ajustes.empresa || primero.ajustes.desatendido);
  EXPECT_EQ(app::leer_ajustes(ruta), primero.ajustes);

  // Valid settings are taken as they are.
  const auto segundo = app::abrir_ajustes(ruta);
  EXPECT_FALSE(segundo.nuevos);
  EXPECT_EQ(segundo.ajustes, primero.ajustes);

  // A damaged file is set aside, byte for byte, before the fresh settings are written; a
  // second one in the same second gets a name of its own.
  const std::string roto = leer(ruta).substr(0, 40);
  escribir(ruta, roto);
  const auto tercero = app::abrir_ajustes(ruta);
  EXPECT_TRUE(tercero.nuevos);
  ASSERT_TRUE(tercero.apartado);
  EXPECT_EQ(tercero.apartado->parent_path(), ruta.parent_path());
  EXPECT_TRUE(tercero.apartado->filename().string().starts_with("ajustes-ilegible-"));
  EXPECT_EQ(tercero.apartado->extension(), ".json");
  EXPECT_EQ(leer(*tercero.apartado), roto);
  EXPECT_NE(tercero.ajustes.identidad, primero.ajustes.identidad);
  EXPECT_EQ(app::leer_ajustes(ruta), tercero.ajustes);

  escribir(ruta, "{}");
  const auto cuarto = app::abrir_ajustes(ruta);
  ASSERT_TRUE(cuarto.apartado);
  EXPECT_NE(*cuarto.apartado, *tercero.apartado);
  EXPECT_EQ(leer(*cuarto.apartado), "{}");
  EXPECT_EQ(leer(*tercero.apartado), roto);
}

TEST(Ajustes, LaCarpetaDeConfiguracion) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string xdg_antes = xdg ? xdg : "";
  const std::string home_antes = home ? home : "";
  ::setenv("HOME", "/home/ana", 1);
  ::setenv("XDG_CONFIG_HOME", "/otra/config", 1);
  EXPECT_EQ(app::ruta_ajustes(), fs::path("/otra/config/com.tesvar.tolva/ajustes.json"));
  ::setenv("XDG_CONFIG_HOME", "relativa", 1);
  EXPECT_EQ(app::ruta_ajustes(), fs::path("/home/ana/.config/com.tesvar.tolva/ajustes.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(app::ruta_ajustes(), fs::path("/home/ana/.config/com.tesvar.tolva/ajustes.json"));
  if (xdg) ::setenv("XDG_CONFIG_HOME", xdg_antes.c_str(), 1);
  if (home) ::setenv("HOME", home_antes.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(Ajustes, UnaIdentidadNuevaTieneNueveCifras) {
  std::map<std::uint64_t, int> vistos;
  for (int i = 0; i < 2000; ++i) {
    const auto id = app::crear_identidad();
    EXPECT_GE(id.id, 100000000u);
    EXPECT_LE(id.id, 999999999u);
    ++vistos[id.id / 100000000];
  }
  // Every leading digit turns up: the draw covers the whole range.
  EXPECT_EQ(vistos.size(), 9u);
}

}  // namespace
