// The dispatcher: every command of the table by name, where it runs, its reply; the shell's
// own errors for unknown names and for arguments that cannot be read; a reply used once.

#include "tests/comandos/comun.h"

#include <latch>

namespace {

using namespace prueba;

std::string texto(std::string_view plantilla, auto... a) { return fmt::format(fmt::runtime(plantilla), a...); }

struct Caso {
  std::string comando;
  Json argumentos;
  bool principal;  // replies on the caller's thread, before despachar_comando returns
  bool ok;
  Json valor;
};

// Every command once, with arguments it can read, as the page would send them.
std::vector<Caso> casos() {
  const Json canales = {{"cuadros", {{"$canal", 1}}}, {"fin", {{"$canal", 2}}}, {"eventos", {{"$canal", 3}}}};
  Json conectar = canales;
  conectar.update({{"destino", "127.0.0.1:1"}, {"codigo", "123456"}, {"codecs", 3}});
  const Json sin_sesion = std::string(vi::texto::SIN_SESION);
  return {
      {"permisos", {{"pantalla", false}}, true, true, {{"pantalla", true}, {"accesibilidad", true}}},
      {"pedir_permiso", {{"cual", "pantalla"}}, true, true, nullptr},
      {"compartir", {{"activo", true}}, false, true, {{"compartir", {true}}}},
      {"renovar_codigo", {}, false, true, {{"renovar_codigo", Json::array()}}},
      {"servicio_estado", {}, false, true, {{"servicio_estado", Json::array()}}},
      {"servicio_sas", {}, true, true, false},
      {"abrir_como_administrador", {}, false, false, std::string(co::texto::ADMIN_NEGADO)},
      {"guardar_servidor", {{"servidor", " ejemplo.net "}}, false, true, {{"guardar_servidor", {" ejemplo.net "}}}},
      {"entrar", {{"correo", "ana@x.org"}, {"clave", "k"}}, false, true, {{"entrar", {"ana@x.org", "k", nullptr}}}},
      {"entrar", {{"correo", "ana@x.org"}, {"clave", "k"}, {"factor", "123456"}}, false, true,
       {{"entrar", {"ana@x.org", "k", "123456"}}}},
      {"pedir_codigo", {{"correo", "ana@x.org"}}, false, true, {{"pedir_codigo", {"ana@x.org"}}}},
      {"elegir_clave",
       {{"correo", "a"}, {"codigo", "1"}, {"clave", "k"}, {"factor", nullptr}, {"terminos", true}, {"novedades", false}},
       false, true, {{"elegir_clave", {"a", "1", "k", nullptr, true, false}}}},
      {"salir", {}, false, true, {{"salir", Json::array()}}},
      {"abrir_turno", {{"correo", "t@x.org"}, {"clave", "k"}}, false, true, {{"abrir_turno", {"t@x.org", "k", nullptr}}}},
      {"cerrar_turno", {}, false, true, {{"cerrar_turno", Json::array()}}},
      {"inscribir", {{"codigo", "ABC"}}, false, true, {{"inscribir", {"ABC"}}}},
      {"activar_desatendido", {{"clave", "contraseña"}}, false, true, {{"activar_desatendido", {"contraseña"}}}},
      {"desactivar_desatendido", {}, false, true, {{"desactivar_desatendido", Json::array()}}},
      {"equipos_propios", {}, false, true, {{"equipos_propios", Json::array()}}},
      {"en_linea", {{"ids", {"123 456 789", "x"}}}, false, true, {{"en_linea", {{"123 456 789", "x"}}}}},
      {"renombrar_propio", {{"id", "123456789"}, {"nombre", "Sala"}}, false, true,
       {{"renombrar_propio", {"123456789", "Sala"}}}},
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
  for (const auto& caso : casos()) {
    SCOPED_TRACE(caso.comando + " " + caso.argumentos.dump());
    vistos.insert(caso.comando);
    auto r = b.invocar(caso.comando, caso.argumentos);
    EXPECT_EQ(r.ok, caso.ok);
    EXPECT_EQ(r.valor, caso.valor);
    EXPECT_EQ(r.hilo, caso.principal ? este_hilo : "tolva-tarea");
  }
  // equipo: the snapshot of this Estado.
  auto e = b.invocar("equipo");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.hilo, este_hilo);
  EXPECT_EQ(e.valor["id"], encuentro::mostrar_id(b.estado.identidad.id));
  EXPECT_EQ(e.valor["codigo"], "012345");
  EXPECT_EQ(e.valor["servidor"], "tolva.tesvar.com");
  EXPECT_EQ(e.valor["conCuentas"], true);
  EXPECT_EQ(e.valor["compartiendo"], false);
  vistos.insert("equipo");

  std::set<std::string> tabla;
  for (const auto& c : co::tabla_de_comandos()) tabla.insert(std::string(c.nombre));
  EXPECT_EQ(co::tabla_de_comandos().size(), 33u);
  EXPECT_EQ(vistos, tabla);
  // servicio_sas asked the service; nothing else did.
  EXPECT_EQ(b.nucleo.pedidos, std::vector<std::string>{"SAS"});
  // mostrar_archivo, with nothing received yet and no file manager, opened the Downloads folder.
  EXPECT_TRUE(hasta_que([&] { return b.aperturas() == std::vector<std::vector<std::string>>{{b.descargas.native()}}; }));
}

TEST(Despacho, ServicioSasCreeSoloUnOk) {
  Banco b;
  for (auto [respuesta, esperado] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"ok", true}, {" ok\n", true}, {"OK", false}, {"ok listo", false}, {"", false}, {std::nullopt, false}}) {
    b.nucleo.respuesta_servicio = respuesta;
    EXPECT_EQ(b.invocar("servicio_sas").valor, esperado) << respuesta.value_or("(sin respuesta)");
  }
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
  EXPECT_TRUE(b.nucleo.llamadas.empty());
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
  struct Lento : NucleoGrabado {
    std::latch soltar{1};
    R equipos_propios(co::Aplicacion& a, app::Estado& e) override {
      soltar.wait();
      return NucleoGrabado::equipos_propios(a, e);
    }
  };
  Banco b;
  Lento lento;
  co::Contexto c{b.app, b.estado, lento, b.sistema, b.visor, b.tareas, {}, Banco::tiempos()};
  std::mutex m;
  std::vector<std::string> orden;
  auto respuesta = [&](std::string nombre) {
    return co::Respuesta(nombre, [&, nombre](bool, std::string) {
      std::lock_guard l(m);
      orden.push_back(nombre);
    });
  };
  co::invocar(c, {"equipos_propios", Json::object(), respuesta("equipos_propios")});
  for (int i = 0; i < 3; ++i) co::invocar(c, {"renovar_codigo", Json::object(), respuesta("renovar_codigo")});
  EXPECT_TRUE(hasta_que([&] {
    std::lock_guard l(m);
    return orden.size() == 3;
  }));
  lento.soltar.count_down();
  EXPECT_TRUE(hasta_que([&] {
    std::lock_guard l(m);
    return orden.size() == 4;
  }));
  std::lock_guard l(m);
  EXPECT_EQ(orden.back(), "equipos_propios");
}

// The snapshot the app has before its hosting work lands, from a company device's Estado.
TEST(Despacho, ElEstadoDelEquipoSinElServicio) {
  Banco b;
  co::NucleoApp propio;
  b.estado.cuenta.poner(app::Cuenta{"ana@x.org"});
  b.estado.empresa.poner(app::Empresa{"Tesvar", std::nullopt});
  b.estado.servidor.poner(" ws://127.0.0.1:9 ");
  app::Turno t;
  t.tecnico = {"tec@x.org", "", "Tesvar", 0};
  b.estado.turno.poner(t);
  co::Contexto c{b.app, b.estado, propio, b.sistema, b.visor, b.tareas, {}, Banco::tiempos()};
  std::optional<Json> valor;
  co::invocar(c, {"equipo", Json::object(), co::Respuesta("equipo", [&](bool ok, std::string j) {
                    EXPECT_TRUE(ok);
                    valor = Json::parse(j);
                  })});
  ASSERT_TRUE(valor);
  EXPECT_EQ((*valor)["servidor"], " ws://127.0.0.1:9 ");
  EXPECT_EQ((*valor)["conCuentas"], false);
  EXPECT_EQ((*valor)["cuenta"], nullptr);  // a company device shows no personal account
  EXPECT_EQ((*valor)["empresa"], Json({{"nombre", "Tesvar"}, {"grupo", nullptr}}));
  EXPECT_EQ((*valor)["tecnico"], Json({{"correo", "tec@x.org"}, {"rol", ""}, {"empresa", "Tesvar"}, {"vence", 0}}));
  EXPECT_EQ((*valor)["porServicio"], false);
  EXPECT_EQ((*valor)["sistema"], "windows");
  for (const auto& d : (*valor)["direcciones"]) {
    const std::string a = d.get<std::string>();
    EXPECT_FALSE(a.starts_with("127.") || a.starts_with("169.254.")) << a;
  }
}

TEST(Despacho, LasDireccionesLocales) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(co::filtrar_direcciones({A{127, 0, 0, 1}, A{169, 254, 3, 4}, A{192, 168, 0, 9}, A{10, 0, 0, 2},
                                     A{192, 168, 0, 10}, A{192, 168, 0, 9}, A{169, 25, 1, 1}}),
            (std::vector<std::string>{"10.0.0.2", "169.25.1.1", "192.168.0.10", "192.168.0.9"}));
  EXPECT_TRUE(co::filtrar_direcciones({A{127, 1, 2, 3}}).empty());
}

}  // namespace
