// The dispatcher: every command of the table by name, where it runs, its reply; the shell's
// own errors for unknown names and for arguments that cannot be read; a reply used once.

#include "tests/comandos/comun.h"

#include <latch>
#include <set>

#include "app/comandos.h"
#include "app/turno.h"
#include "encuentro/ids.h"

namespace {

using namespace prueba;

std::string texto(std::string_view plantilla, auto... a) { return fmt::format(fmt::runtime(plantilla), a...); }

// What a case expects back: a value, or the status snapshot of this device.
const Json INSTANTANEA = "(EstadoEquipo)";

struct Caso {
  std::string comando;
  Json argumentos;
  bool principal;  // replies on the caller's thread, before despachar_comando returns
  bool ok;
  Json valor;  // INSTANTANEA: an EstadoEquipo of this Estado
  // The request the command made of the account server, when it makes one: its path and the
  // fields its body must hold.
  std::optional<std::pair<std::string, Json>> pedido = std::nullopt;
};

// The test account server answers what it was not told to with 404 and this message.
std::string sin_guion(const std::string& ruta) { return "sin guion: POST /api" + ruta; }

// Every command once, with arguments it can read, as the page would send them, against the
// real app core: signed out, on the test account server, with no service answering.
std::vector<Caso> casos(const Banco& b) {
  const Json canales = {{"cuadros", {{"$canal", 1}}}, {"fin", {{"$canal", 2}}}, {"eventos", {{"$canal", 3}}}};
  Json conectar = canales;
  conectar.update({{"destino", "127.0.0.1:1"}, {"codigo", "123456"}, {"codecs", 3}});
  const Json sin_sesion = std::string(vi::texto::SIN_SESION);
  const Json primero_entra = std::string(app::texto::PRIMERO_ENTRA);
  return {
      {"permisos", {{"pantalla", false}}, true, true, {{"pantalla", true}, {"accesibilidad", true}}},
      {"pedir_permiso", {{"cual", "pantalla"}}, true, true, nullptr},
      {"compartir", {{"activo", false}}, false, true, INSTANTANEA},
      {"servicio_estado", {}, false, true, nullptr},
      {"servicio_sas", {}, true, true, false},
      {"abrir_como_administrador", {}, false, false, std::string(co::texto::ADMIN_NEGADO)},
      {"guardar_servidor", {{"servidor", " " + b.cuentas.servidor() + " "}}, false, true, INSTANTANEA},
      {"entrar", {{"correo", " ana@x.org "}, {"clave", "k"}}, false, false, sin_guion("/acceso/entrar"),
       std::pair{"/acceso/entrar", Json{{"correo", "ana@x.org"}, {"clave", "k"}, {"factor", nullptr}}}},
      {"entrar", {{"correo", "ana@x.org"}, {"clave", "k"}, {"factor", "123456"}}, false, false,
       sin_guion("/acceso/entrar"),
       std::pair{"/acceso/entrar", Json{{"correo", "ana@x.org"}, {"clave", "k"}, {"factor", "123456"}}}},
      {"pedir_codigo", {{"correo", "ana@x.org"}}, false, false, sin_guion("/acceso"),
       std::pair{"/acceso", Json{{"correo", "ana@x.org"}}}},
      {"elegir_clave",
       {{"correo", "a@x.org"}, {"codigo", "1"}, {"clave", "k"}, {"factor", nullptr}, {"terminos", true}, {"novedades", false}},
       false, false, sin_guion("/acceso/verificar"),
       std::pair{"/acceso/verificar", Json{{"correo", "a@x.org"}, {"codigo", "1"}, {"clave", "k"}, {"factor", nullptr},
                                           {"terminos", true}, {"novedades", false}}}},
      {"salir", {}, false, true, INSTANTANEA},
      {"abrir_turno", {{"correo", "t@x.org"}, {"clave", "k"}}, false, false, std::string(app::texto::SIN_EMPRESA)},
      {"cerrar_turno", {}, false, true, INSTANTANEA},
      {"inscribir", {{"codigo", " ABC "}}, false, false, sin_guion("/inscribir"),
       std::pair{"/inscribir", Json{{"codigo", "ABC"}}}},
      {"activar_desatendido", {{"clave", "corta"}}, false, false, std::string(app::texto::CLAVE_CORTA)},
      {"activar_desatendido", {{"clave", "contraseña"}}, false, false, primero_entra},
      {"desactivar_desatendido", {}, false, true, INSTANTANEA},
      {"equipos_propios", {}, false, true, Json::array()},
      {"en_linea", {{"ids", {"x"}}}, false, true, Json::array()},
      {"renombrar_propio", {{"id", "x"}, {"nombre", "Sala"}}, false, false, std::string(app::texto::ID_INEXISTENTE)},
      {"renombrar_propio", {{"id", "123456789"}, {"nombre", "Sala"}}, false, false, primero_entra},
      // Nobody listens on port 1: conectar rejects with its error object, not with a text.
      {"conectar", conectar, false, false,
       {{"mensaje", "Ese equipo no está compartiendo, o su firewall no deja entrar."},
        {"cuenta", false},
        {"clave", false},
        {"turno", false}}},
      {"desconectar", {}, true, true, nullptr},
      {"entrada", {{"evento", {{"tipo", "boton"}, {"boton", 3}, {"presionado", true}}}}, true, true, nullptr},
      {"entrada", {{"evento", {{"tipo", "raton"}, {"x", 0.5}, {"y", 0.5}}}}, true, false, sin_sesion},
      {"pedir_clave", {}, true, true, nullptr},
      {"ctrl_alt_supr", {}, true, false, sin_sesion},
      {"elegir_archivos", {}, false, true, 0},
      {"mandar_soltados", {}, false, true, 0},
      {"pedir_carpeta", {{"ruta", ""}}, true, false, sin_sesion},
      {"traer_archivo", {{"ruta", "/x"}}, true, false, sin_sesion},
      {"cancelar_archivo", {{"id", 7}}, true, true, nullptr},
      {"mostrar_archivo", {}, true, true, nullptr},
      {"abrir_pagina", {{"pagina", "no-es-una-pagina"}}, true, true, nullptr},
  };
}

TEST(Despacho, CadaComandoDeLaTablaContestaDondeCorre) {
  Banco b;
  std::set<std::string> vistos;
  const std::string este_hilo = plataforma::nombre_de_este_hilo();
  const std::string id = encuentro::mostrar_id(b.estado.identidad.id);
  for (const auto& caso : casos(b)) {
    SCOPED_TRACE(caso.comando + " " + caso.argumentos.dump());
    vistos.insert(caso.comando);
    const auto antes = b.cuentas.peticiones().size();
    auto r = b.invocar(caso.comando, caso.argumentos);
    EXPECT_EQ(r.ok, caso.ok);
    if (caso.valor == INSTANTANEA) {
      EXPECT_TRUE(r.valor.is_object() && r.valor["id"] == id) << r.valor;
    } else {
      EXPECT_EQ(r.valor, caso.valor);
    }
    EXPECT_EQ(r.hilo, caso.principal ? este_hilo : "tolva-tarea");
    // The command's arguments reached the account server where it asks it.
    const auto peticiones = b.cuentas.peticiones();
    ASSERT_EQ(peticiones.size() - antes, caso.pedido ? 1u : 0u);
    if (caso.pedido) {
      const auto& p = peticiones.back();
      EXPECT_EQ(p.ruta(), "/api" + caso.pedido->first);
      const Json cuerpo = Json::parse(p.cuerpo);
      for (const auto& [k, v] : caso.pedido->second.items()) EXPECT_EQ(cuerpo.value(k, Json("(falta)")), v) << k;
    }
  }
  // renovar_codigo without the service: a new code of six digits in this Estado, which the
  // page gets.
  auto n = b.invocar("renovar_codigo");
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.hilo, "tolva-tarea");
  ASSERT_TRUE(n.valor.is_string());
  EXPECT_EQ(n.valor, b.estado.codigo->leer());
  EXPECT_EQ(n.valor.get<std::string>().size(), 6u);
  vistos.insert("renovar_codigo");
  // equipo: the snapshot of this Estado.
  auto e = b.invocar("equipo");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.hilo, este_hilo);
  EXPECT_EQ(e.valor["id"], id);
  EXPECT_EQ(e.valor["codigo"], n.valor);
  EXPECT_EQ(e.valor["servidor"], b.cuentas.servidor());  // saved trimmed
  EXPECT_EQ(e.valor["conCuentas"], true);
  EXPECT_EQ(e.valor["compartiendo"], false);
  EXPECT_EQ(e.valor["porServicio"], false);
  vistos.insert("equipo");
  // desactivar_desatendido switched the start at sign-in off.
  EXPECT_EQ(b.app.inicio, std::vector<bool>{false});

  std::set<std::string> tabla;
  for (const auto& c : co::tabla_de_comandos()) tabla.insert(std::string(c.nombre));
  EXPECT_EQ(co::tabla_de_comandos().size(), 33u);
  EXPECT_EQ(vistos, tabla);
  // mostrar_archivo, with nothing received yet and no file manager, opened the Downloads folder.
  EXPECT_TRUE(hasta_que([&] { return b.aperturas() == std::vector<std::vector<std::string>>{{b.descargas.native()}}; }));
}

// servicio_sas against a stand-in of the service's socket: only a trimmed "ok" is true.
TEST(Despacho, ServicioSasCreeSoloUnOk) {
  if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  Banco b;
  const std::vector<std::pair<std::string, bool>> casos = {
      {"ok", true}, {" ok\n", true}, {"OK", false}, {"ok listo", false}, {"", false}};
  std::vector<std::string> respuestas;
  for (const auto& [r, _] : casos) respuestas.push_back(r);
  {
    fixtures::ServicioGuionado servicio(b.tuberia, respuestas);
    for (const auto& [respuesta, esperado] : casos) {
      EXPECT_EQ(b.invocar("servicio_sas").valor, esperado) << respuesta;
    }
    EXPECT_EQ(servicio.pedidos(), std::vector<std::string>(casos.size(), "SAS"));
  }
  // No service: false.
  EXPECT_EQ(b.invocar("servicio_sas").valor, false);
}

TEST(Despacho, LosArgumentosQueNoSePuedenLeer) {
  using co::texto::FALTA;
  using co::texto::TIPO;
  Json conectar = {{"destino", "127.0.0.1:1"}, {"codigo", "1"}, {"codecs", 1}, {"cuadros", {{"$canal", 1}}},
                   {"fin", {{"$canal", 2}}}, {"eventos", {{"$canal", 3}}}};
  auto con = [&](const char* k, Json v) {
    Json a = conectar;
    if (v.is_discarded()) a.erase(k);
    else a[k] = v;
    return a;
  };
  const std::string canal = "canal de la página";
  const std::string u32 = "entero de 0 a 4294967295";
  struct Malo {
    std::string comando;
    Json argumentos;
    std::string error;
  };
  const std::vector<Malo> malos = {
      {"compartir", {}, texto(FALTA, "compartir", "activo")},
      {"compartir", {{"activo", nullptr}}, texto(FALTA, "compartir", "activo")},
      {"compartir", {{"activo", "true"}}, texto(TIPO, "compartir", "activo", "true o false")},
      {"guardar_servidor", Json::array(), texto(FALTA, "guardar_servidor", "servidor")},
      {"guardar_servidor", {{"servidor", 5}}, texto(TIPO, "guardar_servidor", "servidor", "texto")},
      // The first argument that cannot be read is the one named.
      {"entrar", {{"clave", 1}}, texto(FALTA, "entrar", "correo")},
      {"entrar", {{"correo", "a"}, {"clave", "k"}, {"factor", 5}}, texto(TIPO, "entrar", "factor", "texto o null")},
      {"elegir_clave", {{"correo", "a"}, {"codigo", "1"}, {"clave", "k"}, {"terminos", true}},
       texto(FALTA, "elegir_clave", "novedades")},
      {"en_linea", {{"ids", "123456789"}}, texto(TIPO, "en_linea", "ids", "lista de textos")},
      {"en_linea", {{"ids", {"123456789", 5}}}, texto(TIPO, "en_linea", "ids", "lista de textos")},
      {"renombrar_propio", {{"id", "1"}}, texto(FALTA, "renombrar_propio", "nombre")},
      {"conectar", con("destino", Json(Json::value_t::discarded)), texto(FALTA, "conectar", "destino")},
      {"conectar", con("codecs", 256), texto(TIPO, "conectar", "codecs", "entero de 0 a 255")},
      {"conectar", con("codecs", -1), texto(TIPO, "conectar", "codecs", "entero de 0 a 255")},
      {"conectar", con("codecs", 2.5), texto(TIPO, "conectar", "codecs", "entero de 0 a 255")},
      {"conectar", con("cuadros", 1), texto(TIPO, "conectar", "cuadros", canal)},
      {"conectar", con("fin", {{"$canal", 0}}), texto(TIPO, "conectar", "fin", canal)},
      {"conectar", con("eventos", {{"$canal", 3}, {"otro", 1}}), texto(TIPO, "conectar", "eventos", canal)},
      {"conectar", con("desatendido", "sí"), texto(TIPO, "conectar", "desatendido", "true, false o null")},
      {"traer_archivo", {}, texto(FALTA, "traer_archivo", "ruta")},
      {"cancelar_archivo", {{"id", -1}}, texto(TIPO, "cancelar_archivo", "id", u32)},
      {"cancelar_archivo", {{"id", 4294967296}}, texto(TIPO, "cancelar_archivo", "id", u32)},
      {"cancelar_archivo", {}, texto(FALTA, "cancelar_archivo", "id")},
      {"mostrar_archivo", {{"ruta", 3}}, texto(TIPO, "mostrar_archivo", "ruta", "texto o null")},
      {"abrir_pagina", {{"pagina", nullptr}}, texto(FALTA, "abrir_pagina", "pagina")},
      {"pedir_permiso", {}, texto(FALTA, "pedir_permiso", "cual")},
      {"pedir_carpeta", {{"ruta", false}}, texto(TIPO, "pedir_carpeta", "ruta", "texto")},
  };
  Banco b;
  for (const auto& m : malos) {
    SCOPED_TRACE(m.comando + " " + m.argumentos.dump());
    auto r = b.invocar(m.comando, m.argumentos);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.valor, m.error);
  }
  // An Entrada that does not read names its expected shape inside the argument error.
  const Json evento = {{"tipo", "raton"}, {"x", "a"}, {"y", 0}};
  auto r = b.invocar("entrada", {{"evento", evento}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, texto(TIPO, "entrada", "evento",
                           fmt::format("evento de entrada ({})", app::leer_entrada(evento.dump()).error())));
  // None of them reached the command's own work.
  EXPECT_TRUE(b.cuentas.peticiones().empty());
  EXPECT_TRUE(b.app.paginas.size() <= 3u);
}

TEST(Despacho, UnNombreQueNoEstaNoSeAtiende) {
  Banco b;
  for (std::string nombre : {"Equipo", "equipo ", " equipo", "EQUIPO", "", "equipo\n", "permisos2"}) {
    SCOPED_TRACE(nombre);
    bool usada = false;
    co::Invocacion inv{nombre, Json::object(), co::Respuesta(nombre, [&](bool, std::string) { usada = true; })};
    EXPECT_FALSE(co::despachar_comando(b.c, inv));
    EXPECT_FALSE(usada);
    EXPECT_FALSE(inv.respuesta.usada());
    auto r = b.invocar(nombre);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.valor, texto(co::texto::DESCONOCIDO, nombre));
  }
}

TEST(Despacho, UnaRespuestaQueNadieUsaRechaza) {
  std::vector<std::pair<bool, Json>> dadas;
  {
    co::Respuesta r("compartir", [&](bool ok, std::string j) { dadas.emplace_back(ok, Json::parse(j)); });
  }
  {
    co::Respuesta r("otro", [&](bool ok, std::string j) { dadas.emplace_back(ok, Json::parse(j)); });
    r.resolver("1");
  }
  ASSERT_EQ(dadas.size(), 2u);
  EXPECT_EQ(dadas[0], std::make_pair(false, Json(texto(co::texto::SIN_RESPUESTA, "compartir"))));
  EXPECT_EQ(dadas[1], std::make_pair(true, Json(1)));
}

TEST(DespachoDeathTest, UnaRespuestaNoSeDaDosVeces) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        co::Respuesta r("equipo", [](bool, std::string) {});
        r.resolver("1");
        r.rechazar_texto("otra vez");
      },
      "respondió dos veces");
}

// A task that waits (for a person, a server) does not hold up the others, and they answer in
// the order they finish.
TEST(Despacho, UnaTareaQueEsperaNoDetieneALasOtras) {
  Banco b;
  // The account server holds its answer to the mailed code until the test lets it go.
  std::latch soltar{1};
  b.cuentas.manejar("POST", "/api/acceso", [&](const fixtures::PeticionCuentaVista&) {
    soltar.wait();
    return std::optional(fixtures::RespuestaCuenta::json(200, R"({"message": "Revisa tu correo."})"));
  });
  std::mutex m;
  std::vector<std::pair<std::string, Json>> orden;
  auto respuesta = [&](std::string nombre) {
    return co::Respuesta(nombre, [&, nombre](bool, std::string j) {
      std::lock_guard l(m);
      orden.emplace_back(nombre, Json::parse(j));
    });
  };
  co::invocar(b.c, {"pedir_codigo", {{"correo", "ana@x.org"}}, respuesta("pedir_codigo")});
  for (int i = 0; i < 3; ++i) co::invocar(b.c, {"renovar_codigo", Json::object(), respuesta("renovar_codigo")});
  EXPECT_TRUE(hasta_que([&] {
    std::lock_guard l(m);
    return orden.size() == 3;
  }));
  soltar.count_down();
  EXPECT_TRUE(hasta_que([&] {
    std::lock_guard l(m);
    return orden.size() == 4;
  }));
  std::lock_guard l(m);
  ASSERT_EQ(orden.size(), 4u);
  EXPECT_EQ(orden.back(), std::make_pair(std::string("pedir_codigo"), Json("Revisa tu correo.")));
}

}  // namespace
