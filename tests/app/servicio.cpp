// What the app sends the service and how it reads the service's replies: the credential text
// with its unattended part, the ESTADO reply, the helper's notices in their page form, the
// summary; and the checks hosting makes before it touches anything.
#include <gtest/gtest.h>

#include "app/compartir.h"
#include "app/entorno.h"
#include "app/estado.h"
#include "app/servicio.h"
#include "app/sincronia.h"

namespace {

using app::AvisoLeido;
using app::DatosCredencial;
using app::RespuestaEstado;

DatosCredencial personal(std::string clave, std::string credencial) {
  DatosCredencial d;
  d.servidor = "wss://tolva.ejemplo";
  d.identidad = "123456789 " + std::string(64, 'a');
  d.desatendido = true;
  d.clave = std::move(clave);
  d.credencial_cuenta = std::move(credencial);
  return d;
}

TEST(Credencial, TextoYParteSecreta) {
  const std::string base = "CREDENCIAL servidor=wss://tolva.ejemplo\nidentidad=123456789 " + std::string(64, 'a');
  struct Caso {
    const char* nombre;
    DatosCredencial datos;
    std::optional<std::string> pedido;
  };
  DatosCredencial apagado = personal("clave-propia", "cuenta-1");
  apagado.desatendido = false;
  DatosCredencial empresa;
  empresa.servidor = "wss://tolva.ejemplo";
  empresa.identidad = apagado.identidad;
  empresa.desatendido = true;
  empresa.empresa = true;
  empresa.secreto = " 00112233445566778899aabbccddeeff ";
  empresa.credencial_equipo = "equipo-1";
  // The owner's password belongs to a personal device; a company one never sends it.
  empresa.clave = "no-se-manda";
  DatosCredencial sin_credencial = personal("clave-propia", "");
  sin_credencial.credencial_cuenta.reset();
  DatosCredencial empresa_sin_secreto = empresa;
  empresa_sin_secreto.secreto.reset();
  DatosCredencial sin_servidor = personal("clave-propia", "cuenta-1");
  sin_servidor.servidor.reset();
  DatosCredencial inyectado = personal("clave-propia", "cuenta-1");
  inyectado.servidor = "wss://x\nclave=6f74726f";
  DatosCredencial inyectado_c1 = personal("clave-propia", "cuenta-1");
  inyectado_c1.servidor = "wss://x\xC2\x85y";
  const Caso casos[] = {
      {"apagado", apagado, base},
      // "ñ" is two bytes in UTF-8: four hex digits.
      {"personal", personal("año", "cuenta-1"), base + "\nclave=61c3b16f\ncredencial=cuenta-1"},
      {"clave vacía", personal("", "cuenta-1"), base + "\nclave=\ncredencial=cuenta-1"},
      {"empresa", empresa,
       base + "\nsecreto= 00112233445566778899aabbccddeeff \ncredencial=equipo-1"},
      {"sin credencial", sin_credencial, base},
      {"empresa sin secreto", empresa_sin_secreto, base},
      {"sin servidor", sin_servidor, "OLVIDAR"},
      {"servidor con salto de línea", inyectado, std::nullopt},
      {"servidor con control C1", inyectado_c1, std::nullopt},
      // A credential holding a line break would add lines of its own: the part is left out.
      {"credencial con salto", personal("clave-propia", "c\nclave=00"), base},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(app::pedido_credencial(c.datos), c.pedido) << c.nombre;
  }
  EXPECT_EQ(app::parte_secreta(personal("abc", "k")), "\nclave=616263\ncredencial=k");
}

TEST(Credencial, CaracteresDeControl) {
  for (std::string_view t : {"a\tb", "\x7f", "\xC2\x80", "\xC2\x9F", "x\r"}) EXPECT_TRUE(app::tiene_control(t)) << t;
  for (std::string_view t : {"tolva.tesvar.com", "wss://ñandú:443/", "\xC2\xA0", ""}) EXPECT_FALSE(app::tiene_control(t)) << t;
}

TEST(RespuestaEstado, LineasDeLaRespuesta) {
  struct Caso {
    const char* nombre;
    std::string texto;
    RespuestaEstado esperada;
  };
  auto r = [](auto f) {
    RespuestaEstado x;
    f(x);
    return x;
  };
  const Caso casos[] = {
      {"vacía del servicio", "codigo=\npuerto=0\nvisor=\nservidor=\ndetalle=\nultimo=0", {}},
      {"completa", "codigo=123456\npuerto=47800\nvisor=Ana\nservidor=enLinea\ndetalle=\nultimo=+12",
       r([](RespuestaEstado& x) {
         x.codigo = "123456";
         x.visor = "Ana";
         x.servidor = {{"enLinea", ""}};
         x.ultimo = 12;
       })},
      {"CR LF", "codigo=1\r\nvisor=V\r\nultimo=3\r\n", r([](RespuestaEstado& x) {
         x.codigo = "1";
         x.visor = "V";
         x.ultimo = 3;
       })},
      {"CR en la última línea", "codigo=1\r", r([](RespuestaEstado& x) { x.codigo = "1\r"; })},
      {"detalle sin servidor", "servidor=\ndetalle=se cayó", {}},
      {"servidor sin detalle", "servidor=sinConexion", r([](RespuestaEstado& x) {
         x.servidor = {{"sinConexion", ""}};
       })},
      {"ultimo negativo", "ultimo=-1", {}},
      {"ultimo con letra", "ultimo=12a", {}},
      {"ultimo fuera de rango", "ultimo=18446744073709551616", {}},
      {"ultimo máximo", "ultimo=18446744073709551615", r([](RespuestaEstado& x) {
         x.ultimo = 18446744073709551615u;
       })},
      // A later line replaces an earlier one, but an empty visor changes nothing.
      {"el último gana", "codigo=1\ncodigo=\nvisor=A\nvisor=", r([](RespuestaEstado& x) { x.visor = "A"; })},
      {"avisos", "aviso=7\naviso=x1\tconectado\naviso=8\t\naviso=9\tconectado\tAna\t\nsin igual\nnada=1",
       r([](RespuestaEstado& x) {
         x.avisos = {{7, {}}, {8, {""}}, {9, {"conectado", "Ana", ""}}};
       })},
      {"bytes no UTF-8 ya reemplazados", "c\xEF\xBF\xBD" "digo=1\ncodigo=2", r([](RespuestaEstado& x) { x.codigo = "2"; })},
  };
  for (const auto& c : casos) EXPECT_EQ(app::interpretar_estado(c.texto), c.esperada) << c.nombre;
}

TEST(RespuestaEstado, UnaRespuestaCortadaPierdeSuUltimaLinea) {
  auto r = app::interpretar_estado("codigo=1\nultimo=9\naviso=8\tconectado\tAna\naviso=9\tdescon", true);
  EXPECT_TRUE(r.cortada);
  ASSERT_EQ(r.avisos.size(), 1u);
  EXPECT_EQ(r.avisos[0].numero, 8u);
  EXPECT_EQ(r.aviso_cortado, 9u);
  // Cut inside the number: it is not known.
  r = app::interpretar_estado("codigo=1\nultimo=19\naviso=1", true);
  EXPECT_TRUE(r.avisos.empty());
  EXPECT_FALSE(r.aviso_cortado);
  // A reply that ends with its line feed lost nothing of the line before it.
  r = app::interpretar_estado("codigo=1\naviso=4\tbloqueo\tninguno\n", true);
  EXPECT_EQ(r.avisos.size(), 1u);
}

TEST(AvisosDelServicio, FormaDeLaPagina) {
  struct Caso {
    std::vector<std::string> campos;
    std::optional<std::string> json;
  };
  const Caso casos[] = {
      {{"conectado", "Ana", "10.0.0.2:5000"}, R"({"tipo":"conectado","visor":"Ana","direccion":"10.0.0.2:5000"})"},
      {{"conectado"}, R"({"tipo":"conectado","visor":"","direccion":""})"},
      {{"desconectado", "Ana", "El otro equipo cerró la sesión.", "de más"},
       R"({"tipo":"desconectado","visor":"Ana","motivo":"El otro equipo cerró la sesión."})"},
      {{"rechazado", "10.0.0.3", "no"}, R"({"tipo":"rechazado","direccion":"10.0.0.3","motivo":"no"})"},
      {{"codigoNuevo", "654321"}, R"({"tipo":"codigoNuevo","codigo":"654321"})"},
      {{"servidor", "sinConexion", "sin red"}, R"({"tipo":"servidor","estado":"sinConexion","detalle":"sin red"})"},
      {{"servidor", "enLinea", ""}, R"({"tipo":"servidor","estado":"enLinea","detalle":""})"},
      {{"servidor", "EnLinea", ""}, std::nullopt},
      {{"archivoRecibido", "Ana", "a.txt", "/home/u/Descargas/Brena Tolva/a.txt"},
       R"({"tipo":"archivoRecibido","visor":"Ana","nombre":"a.txt","ruta":"/home/u/Descargas/Brena Tolva/a.txt"})"},
      {{"archivoLlevado", "Ana", "b.txt"}, R"({"tipo":"archivoLlevado","visor":"Ana","nombre":"b.txt"})"},
      {{"bloqueo", "protegida"}, R"({"tipo":"bloqueo","motivo":"protegida"})"},
      {{"bloqueo", "PROTEGIDA"}, std::nullopt},
      {{"Conectado", "Ana"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(app::aviso_para_pagina(AvisoLeido{1, c.campos}), c.json) << (c.campos.empty() ? "" : c.campos[0]);
  }
}

TEST(Resumen, DeLaRespuestaAlResumen) {
  EXPECT_FALSE(app::resumir_servicio(std::nullopt));
  RespuestaEstado r;
  r.visor = "Ana";
  r.servidor = {{"enLinea", ""}};
  EXPECT_FALSE(app::resumir_servicio(r)) << "sin código no hay resumen";
  r.codigo = "123456";
  EXPECT_EQ(app::escribir_resumen_servicio(app::resumir_servicio(r)),
            R"({"codigo":"123456","visor":"Ana","servidor":"enLinea","detalle":""})");
  r.servidor = {{"otro", "algo"}};
  r.visor.reset();
  EXPECT_EQ(app::escribir_resumen_servicio(app::resumir_servicio(r)),
            R"({"codigo":"123456","visor":null,"servidor":null,"detalle":"algo"})");
}

// A shell that records nothing: these checks fail before anything reaches it.
struct EntornoMudo : app::Entorno {
  void emitir(std::string_view, std::string) override { ADD_FAILURE() << "nada se emite"; }
  std::expected<void, std::string> inicio_al_entrar(bool) override { return {}; }
  std::filesystem::path carpeta_recibidos() override { return "/nada"; }
};

TEST(Comandos, LoQueSeRechazaAntesDeTocarNada) {
  EntornoMudo entorno;
  app::Ajustes a = app::ajustes_nuevos();
  app::Estado e("/nada/com.tesvar.tolva/ajustes.json", a, "012345", false, false);
  // Seven characters, ten bytes.
  EXPECT_EQ(app::activar_desatendido(entorno, e, "ñññabcd"),
            std::unexpected(std::string(app::texto::CLAVE_CORTA)));
  EXPECT_EQ(app::contar_caracteres("ñññabcde"), 8u);
  EXPECT_EQ(app::guardar_servidor(entorno, e, " tolva.ejemplo\nclave=41414141 "),
            std::unexpected(std::string(app::texto::SERVIDOR_CON_CONTROL)));
  EXPECT_EQ(e.servidor.leer(), a.servidor);
  // A server without an account server: nothing to sign in to.
  e.servidor.poner("127.0.0.1:4000");
  EXPECT_EQ(app::activar_desatendido(entorno, e, "ocho car"),
            std::unexpected(std::string(app::texto::SIN_CUENTAS)));
  EXPECT_FALSE(e.desatendido.leer());
}

}  // namespace
