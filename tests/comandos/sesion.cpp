// The session commands against a real host engine on loopback: the connect through the
// dispatcher with the page's channels, input, key frames, folders and files both ways, drops,
// the file dialog, and the end.

#include "tests/comandos/comun.h"

namespace {

using namespace prueba;

Json canales() { return {{"cuadros", {{"$canal", 1}}}, {"fin", {{"$canal", 2}}}, {"eventos", {{"$canal", 3}}}}; }

// A session of the dispatcher with the host, by address and code; JPEG frames only.
struct Sesion : Banco {
  Host host;
  Contestacion abierta;
  Sesion() {
    Json a = canales();
    a.update({{"destino", host.direccion()}, {"codigo", "123456"}, {"codecs", 1}, {"desatendido", nullptr}});
    abierta = invocar("conectar", a);
  }
  std::shared_ptr<Pagina> cuadros() { return app.pagina(1); }
  std::shared_ptr<Pagina> fin() { return app.pagina(2); }
  std::shared_ptr<Pagina> eventos() { return app.pagina(3); }
  // The events of the eventos channel of one kind.
  std::vector<Json> de_tipo(const std::string& tipo) {
    std::vector<Json> r;
    for (auto& m : eventos()->copia()) {
      auto j = Json::parse(m.json);
      if (j["tipo"] == tipo) r.push_back(j);
    }
    return r;
  }
  bool llego_al_host(const pr::Mensaje& m) {
    return hasta_que([&] {
      auto v = host.entrada->copia();
      return std::find(v.begin(), v.end(), m) != v.end();
    });
  }
};

fs::path escribir(const fs::path& p, const std::string& contenido) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contenido;
  return p;
}

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Sesion, DeLaConexionAlCierre) {
  Sesion s;
  ASSERT_TRUE(s.abierta.ok) << s.abierta.valor;
  EXPECT_EQ(s.abierta.valor, Json({{"nombre", "equipo de prueba"},
                                   {"ancho", 64},
                                   {"alto", 48},
                                   {"porServidor", false},
                                   {"codec", "jpeg"},
                                   {"archivos", true},
                                   {"ctrlAltSupr", false}}));
  // Frames reach the page's channel with their kind byte.
  ASSERT_TRUE(s.cuadros()->esperar([](auto& v) { return v.size() >= 2; }));
  const auto primero = s.cuadros()->copia().front();
  ASSERT_TRUE(primero.bytes);
  ASSERT_GE(primero.datos.size(), 3u);
  EXPECT_EQ(primero.datos[0], static_cast<std::uint8_t>(vi::ClaseCuadro::Jpeg));
  EXPECT_EQ(primero.datos[1], 0xFF);
  EXPECT_EQ(primero.datos[2], 0xD8);

  // Input goes as it came; a button above 2 is dropped.
  struct Evento {
    Json evento;
    std::optional<pr::Mensaje> mensaje;
  };
  const std::vector<Evento> entradas = {
      {{{"tipo", "raton"}, {"x", 1.5}, {"y", 0.25}}, pr::Raton{1.5f, 0.25f}},
      {{{"tipo", "boton"}, {"boton", 2}, {"presionado", true}}, pr::Boton{pr::BotonRaton::Derecho, true}},
      {{{"tipo", "rueda"}, {"dx", -32768}, {"dy", 120}}, pr::Rueda{-32768, 120}},
      {{{"tipo", "tecla"}, {"codigo", "KeyA"}, {"presionado", false}}, pr::Tecla{"KeyA", false}},
      {{{"tipo", "boton"}, {"boton", 3}, {"presionado", true}}, std::nullopt},
  };
  for (const auto& e : entradas) {
    auto r = s.invocar("entrada", {{"evento", e.evento}});
    EXPECT_TRUE(r.ok) << r.valor;
    EXPECT_EQ(r.valor, nullptr);
    if (e.mensaje) {
      EXPECT_TRUE(s.llego_al_host(*e.mensaje)) << e.evento;
    }
  }
  EXPECT_EQ(s.host.entrada->copia().size(), 4u);
  EXPECT_EQ(s.invocar("pedir_clave").valor, nullptr);
  EXPECT_EQ(s.invocar("ctrl_alt_supr").valor, nullptr);

  // The end: one end text, and the session is gone for every command.
  EXPECT_EQ(s.invocar("desconectar").valor, nullptr);
  ASSERT_TRUE(s.fin()->esperar([](auto& v) { return !v.empty(); }));
  EXPECT_EQ(Json::parse(s.fin()->copia().front().json), vi::texto::FIN_PROPIO);
  EXPECT_EQ(s.invocar("desconectar").valor, nullptr);
  EXPECT_EQ(s.fin()->cuantos(), 1u);
  EXPECT_EQ(s.invocar("entrada", {{"evento", entradas[0].evento}}).valor, vi::texto::SIN_SESION);
  EXPECT_EQ(s.invocar("pedir_carpeta", {{"ruta", ""}}).valor, vi::texto::SIN_SESION);
  EXPECT_EQ(s.invocar("cancelar_archivo", {{"id", 1}}).valor, nullptr);
}

TEST(Sesion, CarpetasYArchivosDelOtroEquipo) {
  Sesion s;
  ASSERT_TRUE(s.abierta.ok) << s.abierta.valor;
  escribir(s.host.carpeta / "informe.txt", "contenido del informe");

  EXPECT_EQ(s.invocar("pedir_carpeta", {{"ruta", s.host.carpeta.native()}}).valor, nullptr);
  ASSERT_TRUE(hasta_que([&] { return !s.de_tipo("carpeta").empty(); }));
  const auto carpeta = s.de_tipo("carpeta").front();
  EXPECT_EQ(carpeta["error"], "");
  EXPECT_EQ(carpeta["entradas"], Json::array({{{"nombre", "informe.txt"}, {"carpeta", false}, {"tamano", 21}}}));

  // Two fetches in a row take consecutive ids; the file lands in the received-files folder.
  const auto uno = s.invocar("traer_archivo", {{"ruta", (s.host.carpeta / "informe.txt").native()}});
  const auto dos = s.invocar("traer_archivo", {{"ruta", (s.host.carpeta / "no-existe").native()}});
  ASSERT_TRUE(uno.ok && dos.ok);
  EXPECT_EQ(dos.valor.get<std::uint32_t>(), uno.valor.get<std::uint32_t>() + 1);
  ASSERT_TRUE(hasta_que([&] {
    for (auto& a : s.de_tipo("archivo")) {
      if (a["id"] == uno.valor && a["estado"] == "listo") return true;
    }
    return false;
  }));
  EXPECT_EQ(leer(s.recibidos / "informe.txt"), "contenido del informe");

  // A cancel of an id never used still tells the host and the page.
  EXPECT_EQ(s.invocar("cancelar_archivo", {{"id", 999}}).valor, nullptr);
  ASSERT_TRUE(hasta_que([&] {
    for (auto& a : s.de_tipo("archivo")) {
      if (a["id"] == 999) return true;
    }
    return false;
  }));
  for (auto& a : s.de_tipo("archivo")) {
    if (a["id"] == 999) {
      EXPECT_EQ(a["estado"], "fallo");
      EXPECT_EQ(a["error"], vi::texto::CANCELASTE);
    }
  }
  s.invocar("desconectar");
}

TEST(Sesion, ArchivosElegidosYSoltadosVanAlOtroEquipo) {
  Sesion s;
  ASSERT_TRUE(s.abierta.ok) << s.abierta.valor;
  const fs::path propios = s.carpeta.ruta / "propios";
  std::vector<fs::path> rutas;
  for (int i = 1; i <= 9; ++i) rutas.push_back(escribir(propios / fmt::format("f{}.txt", i), fmt::format("dato {}", i)));
  auto en_el_host = [&](const std::string& nombre) { return fs::exists(s.host.carpeta / nombre); };

  // The dialog: the chosen files go, in order; a folder among them ends the command there.
  s.app.elegidos = std::vector<fs::path>{rutas[0], rutas[1]};
  auto r = s.invocar("elegir_archivos");
  EXPECT_EQ(r.valor, 2);
  EXPECT_EQ(s.app.titulos, std::vector<std::string>{"Mandar archivos"});
  EXPECT_TRUE(hasta_que([&] { return en_el_host("f1.txt") && en_el_host("f2.txt"); }));
  s.app.elegidos = std::vector<fs::path>{propios};
  r = s.invocar("elegir_archivos");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, vi::texto::CARPETA);
  s.app.elegidos = std::vector<fs::path>{};
  EXPECT_EQ(s.invocar("elegir_archivos").valor, 0);
  s.app.elegidos.reset();
  EXPECT_EQ(s.invocar("elegir_archivos").valor, 0);

  // Nine drops keep the last eight; each mandar_soltados takes the oldest of them.
  for (int i = 0; i < 9; ++i) s.estado.encolar_soltado({rutas[i]});
  for (int i = 1; i < 9; ++i) EXPECT_EQ(s.invocar("mandar_soltados").valor, 1) << i;
  EXPECT_EQ(s.invocar("mandar_soltados").valor, 0);
  for (int i = 2; i <= 9; ++i) EXPECT_TRUE(hasta_que([&] { return en_el_host(fmt::format("f{}.txt", i)); })) << i;
  EXPECT_EQ(leer(s.host.carpeta / "f9.txt"), "dato 9");

  s.invocar("desconectar");
  s.estado.encolar_soltado({rutas[0]});
  r = s.invocar("mandar_soltados");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, vi::texto::SIN_SESION);
}

TEST(Soltados, VejezYPlazo) {
  using Reloj = std::chrono::steady_clock;
  Banco b;
  const fs::path f = b.carpeta.ruta / "f";
  // No drop within the wait: 0.
  EXPECT_EQ(b.invocar("mandar_soltados").valor, 0);
  // An old drop is thrown away, the fresh one behind it is taken (no session: its file fails).
  b.estado.encolar_soltado({f}, Reloj::now() - 12s);
  b.estado.encolar_soltado({f}, Reloj::now() - 3s);
  EXPECT_EQ(b.invocar("mandar_soltados").valor, vi::texto::SIN_SESION);
  EXPECT_TRUE(b.estado.soltados.leer().empty());
  // Ten whole seconds make a drop old; 9.9 do not.
  b.estado.encolar_soltado({f}, Reloj::now() - 10s);
  EXPECT_EQ(b.invocar("mandar_soltados").valor, 0);
  b.estado.encolar_soltado({f}, Reloj::now() - 9900ms);
  EXPECT_EQ(b.invocar("mandar_soltados").valor, vi::texto::SIN_SESION);
  // Of two fresh drops one call takes the older; the other waits for the next call.
  b.estado.encolar_soltado({});
  b.estado.encolar_soltado({f});
  EXPECT_EQ(b.invocar("mandar_soltados").valor, 0);  // no path to send
  EXPECT_EQ(b.estado.soltados.leer().size(), 1u);
  EXPECT_EQ(b.invocar("mandar_soltados").valor, vi::texto::SIN_SESION);
  // A drop that comes while the command waits is taken.
  std::thread tarde([&] {
    std::this_thread::sleep_for(50ms);
    b.estado.encolar_soltado({f});
  });
  EXPECT_EQ(b.invocar("mandar_soltados").valor, vi::texto::SIN_SESION);
  tarde.join();
}

}  // namespace
