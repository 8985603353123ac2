// A whole viewer session against the real host engine, and the ways a session ends.

#include <fstream>
#include <sstream>

#include "nucleo/canal.h"
#include "tests/fixtures/xvfb.h"
#include "tests/visor/comun.h"

// After the test headers: Xlib's macros would bend theirs.
#include "tests/portapapeles/otro_programa.h"

using namespace prueba;

namespace {

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void escribir(const fs::path& p, const std::string& datos) {
  std::ofstream f(p, std::ios::binary);
  f << datos;
}

std::string datos_de(std::size_t n) {
  std::string d(n, '\0');
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 131 + 7) % 251);
  return d;
}

bool hay_evento(const std::vector<nlohmann::json>& v, const std::function<bool(const nlohmann::json&)>& f) {
  return std::any_of(v.begin(), v.end(), f);
}

bool esperar_evento(Paginas& p, const std::function<bool(const nlohmann::json&)>& f) {
  return p.eventos->esperar([&](const std::vector<Pagina::Mensaje>& v) {
    for (auto& m : v) {
      if (f(nlohmann::json::parse(m.json))) return true;
    }
    return false;
  });
}

}  // namespace

TEST(Sesion, PorDireccionCuadrosEntradaPortapapelesYArchivos) {
  Host host;
  ServiciosDoble s;
  Carpeta recibidos, locales;
  s.recibidos = recibidos.ruta;
  auto portapapeles = std::make_shared<fixtures::PortapapelesGuion>();
  auto o = opciones_prueba();
  // The viewer's clipboard in memory; the X11 clipboard has its own suite against Xvfb.
  o.portapapeles = fixtures::proveedor_portapapeles_guion(portapapeles);
  Paginas p;
  auto r = vi::abrir_sesion_visor(s, {host.direccion(), "123456", pr::codec::JPEG}, p.canales(), o);
  ASSERT_TRUE(r.has_value()) << r.error().mensaje;
  EXPECT_EQ(r->codec, "jpeg");
  EXPECT_TRUE(r->archivos);
  EXPECT_FALSE(r->ctrl_alt_supr);
  EXPECT_EQ(r->ancho, 64u);
  auto sesion = s.ranura.sesion;
  ASSERT_NE(sesion, nullptr);

  // Many more frames than the host sends unacknowledged: the viewer acknowledges each one.
  ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return v.size() >= 30; }));
  for (auto& m : p.cuadros->copia()) {
    ASSERT_TRUE(m.bytes);
    ASSERT_GE(m.datos.size(), 3u);
    EXPECT_EQ(m.datos[0], 0);                               // Jpeg
    EXPECT_EQ(m.datos[1], 0xFF);                             // the image itself follows
    EXPECT_EQ(m.datos[2], 0xD8);
  }

  // Input reaches the host's injector in order.
  ASSERT_TRUE(vi::enviar_a_sesion(*sesion, pr::Raton{0.25f, 0.75f}));
  ASSERT_TRUE(vi::enviar_a_sesion(*sesion, pr::Tecla{"KeyA", true}));
  ASSERT_TRUE(esperar_que([&] { return host.entrada->copia().size() >= 2; }));
  auto aplicados = host.entrada->copia();
  EXPECT_EQ(aplicados[0], pr::Mensaje(pr::Raton{0.25f, 0.75f}));
  EXPECT_EQ(aplicados[1], pr::Mensaje(pr::Tecla{"KeyA", true}));

  // Clipboard both ways.
  host.portapapeles->copiar("copiado en el host");
  ASSERT_TRUE(esperar_que([&] {
    auto v = portapapeles->copia_puestos();
    return std::find(v.begin(), v.end(), "copiado en el host") != v.end();
  }));
  portapapeles->copiar("copiado en el visor");
  ASSERT_TRUE(esperar_que([&] {
    auto v = host.portapapeles->copia_puestos();
    return std::find(v.begin(), v.end(), "copiado en el visor") != v.end();
  }));

  // A file to the host: announced, acknowledged, kept under its name.
  const std::string contenido = datos_de(300000);
  escribir(locales.ruta / "informe.bin", contenido);
  std::uint32_t subida;
  {
    std::lock_guard l(s.ranura.m);
    auto id = vi::mandar_archivo(*s.ranura.sesion, locales.ruta / "informe.bin");
    ASSERT_TRUE(id.has_value()) << id.error().mostrar();
    subida = *id;
    EXPECT_EQ(vi::mandar_archivo(*s.ranura.sesion, locales.ruta).error(),
              nucleo::ErrorNucleo::rechazado(std::string(vi::texto::CARPETA)));
  }
  EXPECT_EQ(subida, 1u);
  ASSERT_TRUE(esperar_evento(p, [&](auto& e) { return e["id"] == subida && e["estado"] == "listo"; }));
  // Listo means every chunk was acknowledged; the host renames the file right after.
  EXPECT_TRUE(esperar_que([&] { return leer(host.carpeta / "informe.bin") == contenido; }));

  // A file from the host: saved in the received-files folder.
  escribir(locales.ruta / "de lejos.txt", "hola desde el host");
  auto bajada = vi::traer_archivo(s, (locales.ruta / "de lejos.txt").string());
  ASSERT_TRUE(bajada.has_value()) << bajada.error();
  EXPECT_EQ(*bajada, subida + 1);
  ASSERT_TRUE(esperar_evento(p, [&](auto& e) { return e["id"] == *bajada && e["estado"] != "avance"; }));
  // A download the host refuses.
  auto negada = vi::traer_archivo(s, (locales.ruta / "no existe").string());
  ASSERT_TRUE(negada.has_value());
  ASSERT_TRUE(esperar_evento(p, [&](auto& e) { return e["id"] == *negada && e["estado"] == "fallo"; }));
  // A listing.
  ASSERT_TRUE(vi::enviar_a_sesion(*sesion, pr::PedirCarpeta{locales.ruta.string()}));
  ASSERT_TRUE(esperar_evento(p, [](auto& e) { return e["tipo"] == "carpeta"; }));

  auto eventos = p.eventos_json();
  EXPECT_TRUE(hay_evento(eventos, [&](auto& e) {
    return e == nlohmann::json::parse(fmt::format(
                    R"({{"tipo":"archivo","id":{},"nombre":"informe.bin","haciaAlla":true,"estado":"avance","hecho":0,"total":300000,"ruta":null,"error":null}})",
                    subida));
  }));
  EXPECT_TRUE(hay_evento(eventos, [&](auto& e) {
    return e["id"] == subida && e["estado"] == "listo" && e["ruta"].is_null() && e["haciaAlla"] == true;
  }));
  EXPECT_TRUE(hay_evento(eventos, [&](auto& e) {
    return e["id"] == *bajada && e["estado"] == "listo" && e["haciaAlla"] == false &&
           e["ruta"] == (recibidos.ruta / "de lejos.txt").string();
  }));
  EXPECT_EQ(leer(recibidos.ruta / "de lejos.txt"), "hola desde el host");
  EXPECT_TRUE(hay_evento(eventos, [&](auto& e) {
    return e["id"] == *negada && e["estado"] == "fallo" && e["hecho"] == 0 && e["total"] == 0 &&
           e["error"].is_string() && e["error"] != "";
  }));
  EXPECT_TRUE(hay_evento(eventos, [&](auto& e) {
    return e["tipo"] == "carpeta" && e["ruta"] == locales.ruta.string() && e["entradas"].size() == 2 &&
           e["error"] == "";
  }));

  // The host stops sharing: Adios.
  an::detener(*host.host);
  EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_ADIOS));
  EXPECT_EQ(p.fin->cuantos(), 1u);
  desconectar(s);
  auto tarde = vi::enviar_a_sesion(*sesion, pr::Listo{});
  ASSERT_FALSE(tarde.has_value());
  EXPECT_EQ(tarde.error().texto, std::string(vi::texto::SESION_TERMINADA));
  EXPECT_EQ(p.fin->cuantos(), 1u);
}

TEST(Sesion, H264ClaveLuegoDelta) {
  Host host;
  ServiciosDoble s;
  Paginas p;
  auto r = vi::abrir_sesion_visor(s, {host.direccion(), "123456", pr::codec::H264}, p.canales(), opciones_prueba());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje;
  EXPECT_EQ(r->codec, "h264");
  ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return v.size() >= 10; }));
  auto cuadros = p.cuadros->copia();
  EXPECT_EQ(cuadros[0].datos[0], 2);  // a key frame first
  EXPECT_TRUE(std::any_of(cuadros.begin() + 1, cuadros.end(), [](auto& m) { return m.datos[0] == 1; }));
  for (auto& m : cuadros) {
    // Annex B start code after the kind byte.
    ASSERT_GE(m.datos.size(), 5u);
    EXPECT_EQ(m.datos[1], 0);
    EXPECT_EQ(m.datos[2], 0);
  }
  // The user closes.
  desconectar(s);
  EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_PROPIO));
}

TEST(Sesion, TextosDelFinal) {
  {  // the host closes without Adios
    HostGuion h([](nucleo::canal::Canal&, int fd) { ::shutdown(fd, SHUT_RDWR); });
    ServiciosDoble s;
    Paginas p;
    auto r = vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), opciones_prueba());
    ASSERT_TRUE(r.has_value()) << r.error().mensaje;
    EXPECT_FALSE(r->archivos);
    EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_CERRADA));
    auto hola = h.hola_recibido();
    ASSERT_TRUE(hola);
    EXPECT_EQ(hola->sistema, 2);
    EXPECT_EQ(hola->capacidades, 11);
    EXPECT_EQ(hola->codecs, 3);
    EXPECT_EQ(hola->nombre, "visor de prueba");
    // closing after the end still says the user closed nothing new: one end text only
    desconectar(s);
    EXPECT_EQ(p.fin->cuantos(), 1u);
  }
  {  // a frame sealed with another key
    HostGuion h([](nucleo::canal::Canal& c, int) {
      nucleo::secreto::Llave otra;
      c.escritor.sellar(otra);
      (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Bloqueo{});
      std::this_thread::sleep_for(50ms);
    });
    ServiciosDoble s;
    Paginas p;
    ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), opciones_prueba()));
    EXPECT_EQ(p.texto_fin(),
              "Se cortó la conexión (el mensaje no se pudo abrir con la llave de la sesión).");
    desconectar(s);
  }
  {  // a Rechazo during the session does not end it; block notices reach the page
    std::atomic<bool> cerrando{false};
    HostGuion h([&](nucleo::canal::Canal& c, int) {
      (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Rechazo{"tarde"});
      (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Bloqueo{pr::MotivoBloqueo::Protegida});
      (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Portapapeles{"sin lazo"});
      (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Adios{});
      // The viewer does not answer Adios: the only Adios comes from the user closing later.
      auto m = nucleo::canal::recibir_mensaje(c.lector);
      if (m) {
        EXPECT_TRUE(std::holds_alternative<pr::Adios>(*m));
        EXPECT_TRUE(cerrando.load());
      }
    });
    ServiciosDoble s;
    Paginas p;
    ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), opciones_prueba()));
    EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_ADIOS));
    auto ev = p.eventos_json();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], nlohmann::json::parse(R"({"tipo":"bloqueo","motivo":"protegida"})"));
    cerrando = true;
    desconectar(s);
  }
}

TEST(Sesion, CerrarContraUnHostQueNoLee) {
  std::atomic<bool> soltar{false};
  HostGuion h([&](nucleo::canal::Canal&, int) {
    // Reads nothing more until the test is done.
    while (!soltar.load()) std::this_thread::sleep_for(5ms);
  });
  ServiciosDoble s;
  Paginas p;
  ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), opciones_prueba()));
  auto sesion = s.ranura.sesion;
  // Far more than the socket buffers hold: the send thread ends up blocked in a write.
  const std::string grande(1000000, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(vi::enviar_a_sesion(*sesion, pr::Portapapeles{grande}));
  desconectar(s);  // returns although the host never reads
  EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_PROPIO));
  // closing twice returns at once
  vi::cerrar_visor(*sesion);
  soltar = true;
}

TEST(Sesion, UnMensajeQueNoSePuedeCodificarSeRechazaYLaSesionSigue) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<pr::Mensaje> al_host;
  HostGuion h(
      [&](nucleo::canal::Canal& c, int) {
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Cuadro{{0xFF, 0xD8}});
        while (auto r = nucleo::canal::recibir_mensaje(c.lector)) {
          std::lock_guard l(m);
          al_host.push_back(*r);
          cv.notify_all();
        }
      },
      pr::capacidad::ARCHIVOS);
  ServiciosDoble s;
  Paginas p;
  ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), opciones_prueba()));
  ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return !v.empty(); }));  // its Listo is queued
  auto sesion = s.ranura.sesion;
  // Texts from the page past what the encoding can carry (a long path, a long key name).
  const std::string largo(pr::LARGO_MAXIMO_TEXTO + 1, 'x');
  for (const pr::Mensaje& msg : {pr::Mensaje{pr::PedirCarpeta{largo}}, pr::Mensaje{pr::Tecla{largo, true}}}) {
    SCOPED_TRACE(pr::depurar(msg));
    auto r = vi::enviar_a_sesion(*sesion, msg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().tipo, nucleo::ErrorNucleo::Tipo::Protocolo);
  }
  EXPECT_FALSE(vi::traer_archivo(s, largo).has_value());
  ASSERT_TRUE(vi::enviar_a_sesion(*sesion, pr::PedirClave{}));
  {
    std::unique_lock l(m);
    cv.wait_for(l, 15s, [&] { return al_host.size() >= 2; });
    EXPECT_EQ(al_host, (std::vector<pr::Mensaje>{pr::Listo{}, pr::PedirClave{}}));
  }
  desconectar(s);
}

TEST(Sesion, ElEscritorSigueTrasUnMensajeQueNoSePuedeCodificar) {
  auto [a, b] = fixtures::par_tcp();
  auto visor = nucleo::canal::crear_canal(a.get());
  auto host = nucleo::canal::crear_canal(b.get());
  ASSERT_TRUE(visor && host);
  ASSERT_TRUE(host->lector.poner_espera(5000ms));  // a writer that stopped leaves the socket open
  auto [cola, receptor] = vi::crear_cola_mensajes();
  // What the receive loop may queue: a refusal whose text quotes a long name from the host.
  cola.enviar(pr::ArchivoFin{7, std::string(pr::LARGO_MAXIMO_TEXTO + 1, 'x')});
  cola.enviar(pr::Listo{});
  cola.enviar(pr::Adios{});
  std::thread envio([r = std::move(receptor), w = std::move(visor->escritor)]() mutable {
    vi::enviar_al_anfitrion(std::move(r), std::move(w));
  });
  std::vector<pr::Mensaje> llegaron;
  while (llegaron.size() < 2) {
    auto r = nucleo::canal::recibir_mensaje(host->lector);
    if (!r) break;
    llegaron.push_back(std::move(*r));
  }
  envio.join();
  EXPECT_EQ(llegaron, (std::vector<pr::Mensaje>{pr::Listo{}, pr::Adios{}}));
}

TEST(Sesion, AlCerrarSaleLoQueQuedabaEnLaCola) {
  std::mutex m;
  std::vector<pr::Mensaje> al_host;
  HostGuion h([&](nucleo::canal::Canal& c, int) {
    while (auto r = nucleo::canal::recibir_mensaje(c.lector)) {
      std::lock_guard l(m);
      al_host.push_back(*r);
    }
  });
  ServiciosDoble s;
  Paginas p;
  auto o = opciones_prueba();
  o.tiempos.desagote = 10s;  // only a send thread that never ends waits that long
  ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), o));
  // What the page queues as it closes: key releases, a cancelled file.
  std::vector<pr::Mensaje> esperado;
  for (int i = 0; i < 50; ++i) esperado.push_back(pr::Tecla{"KeyA", false});
  esperado.push_back(pr::ArchivoFin{3, std::string(vi::texto::SE_CANCELO)});
  for (const auto& msg : esperado) ASSERT_TRUE(vi::enviar_a_sesion(*s.ranura.sesion, msg));
  desconectar(s);
  h.hilo.join();
  esperado.push_back(pr::Adios{});
  EXPECT_EQ(al_host, esperado);
}

TEST(Sesion, LaSesionViejaSeSueltaFueraDelCerrojoDeLaRanura) {
  fixtures::Xvfb x{320, 240};
  pruebas::DuenoMudo gestor(x.pantalla(), "CLIPBOARD_MANAGER");  // slow to keep our copy
  HostGuion h(
      [](nucleo::canal::Canal& c, int) {
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Portapapeles{"del host"});
        while (nucleo::canal::recibir_mensaje(c.lector)) {
        }
      },
      pr::capacidad::PORTAPAPELES);
  ServiciosDoble s;
  Paginas p;
  auto o = opciones_prueba();
  nucleo::portapapeles::Tiempos tp;
  tp.espera_recibido = 10ms;
  tp.copia_gestor = 3000ms;
  o.portapapeles = nucleo::portapapeles::proveedor_x11(x.pantalla(), tp);
  ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 3}, p.canales(), o));
  auto d = plataforma::x11::abrir_pantalla(x.pantalla());
  ASSERT_TRUE(esperar_que([&] {  // the host's text is on this side's clipboard
    return XGetSelectionOwner(d.get(), XInternAtom(d.get(), "CLIPBOARD", False)) != None;
  }));
  // The next connect closes this session; its clipboard then waits for the manager's copy.
  auto cerrado = fixtures::escuchar_loopback();
  const std::string destino = fmt::format("127.0.0.1:{}", cerrado.puerto);
  cerrado = {};
  std::thread otro([&] { (void)vi::abrir_sesion_visor(s, {destino, "123456", 3}, Paginas().canales(), o); });
  ASSERT_TRUE(gestor.esperar_pedido());
  // Meanwhile the slot is free for the commands.
  std::unique_lock l(s.ranura.m, std::try_to_lock);
  EXPECT_TRUE(l.owns_lock());
  if (l.owns_lock()) l.unlock();
  otro.join();
}

TEST(Salida, CuadrosYEventos) {
  auto salida = std::make_shared<vi::SalidaVisor>();
  Paginas p;
  auto c = p.canales();
  salida->cuadros = std::move(c.cuadros);
  salida->eventos = std::move(c.eventos);
  salida->fin = std::move(c.fin);
  auto sumidero = vi::reenviar_suceso(salida);
  sumidero(vi::suceso::Video{{9, 8}, true});
  sumidero(vi::suceso::Video{{7}, false});
  sumidero(vi::suceso::Cuadro{{0xFF, 0xD8}});
  {
    // The relay runs the hook on a network worker: it must not wait for the page lock.
    std::lock_guard ocupada(salida->m);
    auto avisar = vi::avisar_directa(salida);
    avisar();
    avisar();  // once per session
  }
  ASSERT_TRUE(p.cuadros->esperar([](auto& v) { return v.size() == 4; }));
  auto cuadros = p.cuadros->copia();
  EXPECT_EQ(cuadros[0].datos, (pr::Bytes{2, 9, 8}));
  EXPECT_EQ(cuadros[1].datos, (pr::Bytes{1, 7}));
  EXPECT_EQ(cuadros[2].datos, (pr::Bytes{0, 0xFF, 0xD8}));
  EXPECT_EQ(cuadros[3].datos, (pr::Bytes{3}));

  sumidero(pr::Carpeta{"C:/x", "C:/", {}, "No se pudo abrir esa carpeta (negado)."});
  sumidero(vi::suceso::Bloqueo{static_cast<pr::MotivoBloqueo>(1)});
  sumidero(vi::suceso::Archivo{4, "a\xff", false, vi::Listo{fs::path("/tmp/a")}});
  sumidero(vi::suceso::Fin{"Cerraste la sesión."});
  auto ev = p.eventos->copia();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].json, R"({"tipo":"carpeta","ruta":"C:/x","padre":"C:/","entradas":[],"error":"No se pudo abrir esa carpeta (negado)."})");
  EXPECT_EQ(ev[1].json, R"({"tipo":"bloqueo","motivo":"administrador"})");
  EXPECT_EQ(ev[2].json,
            "{\"tipo\":\"archivo\",\"id\":4,\"nombre\":\"a\xEF\xBF\xBD\",\"haciaAlla\":false,\"estado\":"
            "\"listo\",\"hecho\":0,\"total\":0,\"ruta\":\"/tmp/a\",\"error\":null}");
  EXPECT_EQ(p.fin->copia().at(0).json, "\"Cerraste la sesión.\"");

  // a page that dropped its channels: nothing breaks
  {
    std::lock_guard l(p.cuadros->m);
    p.cuadros->cerrada = true;
  }
  sumidero(vi::suceso::Cuadro{{1}});
}
