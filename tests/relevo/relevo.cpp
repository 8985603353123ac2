// The relay between two devices joined through the test rendezvous server: bytes both ways,
// the switch to a direct pair announced by CAMBIO, its edge cases, pings and the end of a
// relay from either side.

#include "tests/relevo/comun.h"

namespace relevo_prueba {
namespace {

constexpr std::size_t MEGAS = 4u << 20;

cl::AjustesRelevo ajustes(std::shared_ptr<GuionIntento> g = nullptr,
                          cl::Tiempos t = tiempos_cortos()) {
  cl::AjustesRelevo a;
  a.tiempos = t;
  if (g) a.intento = con_guion(std::move(g));
  return a;
}

// The text messages one connection sent after its request line.
std::vector<std::string> textos(const fixtures::ServidorEncuentro& s, std::string_view peticion) {
  std::vector<std::string> v;
  for (const auto& c : s.conexiones()) {
    if (c.empty() || !c.front().datos.starts_with(peticion)) continue;
    for (std::size_t i = 1; i < c.size(); ++i)
      if (c[i].texto) v.push_back(c[i].datos);
  }
  return v;
}

std::size_t indice_de(const fixtures::ServidorEncuentro& s, std::string_view peticion) {
  const auto c = s.conexiones();
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!c[i].empty() && c[i].front().datos.starts_with(peticion)) return i;
  return c.size();
}

// Several MB each way at once; both arrive whole and in order.
void trasegar(Pareja& p, std::size_t n = MEGAS) {
  const auto ida = al_azar(n, 1);
  const auto vuelta = al_azar(n + 12345, 2);
  Trasiego a, b;
  a.lanzar(p.visor.get(), ida, p.anfitrion.get(), ida.size());
  b.lanzar(p.anfitrion.get(), vuelta, p.visor.get(), vuelta.size());
  a.esperar();
  b.esperar();
  EXPECT_EQ(a.recibido.size(), ida.size());
  EXPECT_TRUE(a.recibido == ida);
  EXPECT_EQ(b.recibido.size(), vuelta.size());
  EXPECT_TRUE(b.recibido == vuelta);
}

TEST(Relevo, UnidosSinDirectaLlevaLosBytesEnterosYNoMandaCandidatos) {
  fixtures::ServidorEncuentro s;
  Anfitrion a(s, ajustes());
  std::atomic<int> avisos{0};
  auto p = llamar(s, a, ajustes(), [&] { ++avisos; });
  ASSERT_TRUE(p);
  trasegar(*p);
  // Plain UNIDOS: the real attempt ends at once, nothing but pings besides the bytes.
  for (const auto& t : textos(s, "TOLVA/4 LLAMAR")) EXPECT_FALSE(t.starts_with("CANDIDATOS")) << t;
  for (const auto& t : textos(s, "TOLVA/4 ATENDER")) EXPECT_FALSE(t.starts_with("CANDIDATOS")) << t;
  EXPECT_EQ(avisos.load(), 0);
}

TEST(Relevo, UnidosDirectoConElIntentoRealIntercambiaCandidatosYSigueRetransmitiendo) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  Anfitrion a(s, ajustes());
  auto p = llamar(s, a, ajustes());
  ASSERT_TRUE(p);
  trasegar(*p, 1u << 20);
  // Each side's own line crossed the relay (a local server: loopback candidates only).
  EXPECT_TRUE(s.esperar([&] {
    auto v = textos(s, "TOLVA/4 LLAMAR");
    return !v.empty() && v.front().starts_with("CANDIDATOS 127.0.0.1:");
  }));
  EXPECT_TRUE(s.esperar([&] {
    auto v = textos(s, "TOLVA/4 ATENDER");
    return !v.empty() && v.front().starts_with("CANDIDATOS 127.0.0.1:");
  }));
}

// The real attempt on both sides (loopback candidates, a real QUIC race): the call moves to
// the direct path while bytes flow, and the viewer is told once. Generous limits for the
// attempt, so a slow machine does not make it fall back to the relay.
TEST(Relevo, ConElIntentoRealLaLlamadaPasaAQuicSinPerderNada) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  auto real = [](di::OpcionesDirecta o, di::PonerTexto p, std::shared_ptr<di::CanalLinea> l,
                 std::shared_ptr<di::CanalPar> par, std::shared_ptr<di::EstadoCambio> c) {
    di::AjustesDirecta a;
    a.tiempos.linea = 20000ms;
    a.tiempos.fase_quic = 20000ms;
    a.tiempos.quic.comprobacion = 20000ms;
    a.tiempos.quic.respuesta = 20000ms;
    return di::intentar_directa(std::move(o), std::move(p), std::move(l), std::move(par),
                                std::move(c), std::move(a));
  };
  auto t = tiempos_cortos();
  t.espera_directa = 20000ms;
  cl::AjustesRelevo aj;
  aj.tiempos = t;
  aj.intento = real;
  Anfitrion a(s, aj);
  std::atomic<int> avisos{0};
  auto p = llamar(s, a, aj, [&] { ++avisos; });
  ASSERT_TRUE(p);
  trasegar(*p, 2u << 20);
  EXPECT_TRUE(s.esperar([&] { return avisos.load() == 1; }));
  trasegar(*p, 2u << 20);
  EXPECT_EQ(textos(s, "TOLVA/4 ATENDER").back(), "CAMBIO");
}

// Both attempts hand over their halves of one socket pair while bytes are flowing; each side
// switches after the other's CAMBIO and nothing is lost, doubled or reordered.
TEST(Relevo, ElCambioADirectaEnPlenaCargaNoPierdeNiDesordenaNada) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  auto [del_visor, del_anfitrion] = pares_cruzados();
  auto gv = std::make_shared<GuionIntento>();
  gv->par = std::move(del_visor);
  gv->retraso = 30ms;
  auto ga = std::make_shared<GuionIntento>();
  ga->par = std::move(del_anfitrion);
  ga->retraso = 10ms;
  Anfitrion a(s, ajustes(ga));
  std::atomic<int> avisos{0};
  auto p = llamar(s, a, ajustes(gv), [&] { ++avisos; });
  ASSERT_TRUE(p);
  trasegar(*p, 8u << 20);
  // The viewer's hook ran once both of its directions had switched.
  EXPECT_TRUE(s.esperar([&] { return avisos.load() == 1; }));
  EXPECT_EQ(textos(s, "TOLVA/4 LLAMAR"), std::vector<std::string>{"CAMBIO"});
  EXPECT_EQ(textos(s, "TOLVA/4 ATENDER"), std::vector<std::string>{"CAMBIO"});
  // Bytes after the switch no longer go through the server.
  const auto ida = al_azar(1u << 20, 7);
  const std::size_t antes = s.conexiones()[indice_de(s, "TOLVA/4 LLAMAR")].size();
  ASSERT_TRUE(escribir_todo(p->visor.get(), ida.data(), ida.size()));
  EXPECT_TRUE(leer_exacto(p->anfitrion.get(), ida.size()) == ida);
  std::size_t binarios = 0;
  const auto c = s.conexiones()[indice_de(s, "TOLVA/4 LLAMAR")];
  for (std::size_t i = antes; i < c.size(); ++i) binarios += c[i].texto ? 0 : 1;
  EXPECT_EQ(binarios, 0u);
  // Pings still go to the server from both sides after the switch.
  const std::size_t iv = indice_de(s, "TOLVA/4 LLAMAR");
  const std::size_t ia = indice_de(s, "TOLVA/4 ATENDER");
  const std::size_t pv = s.pings(iv), pa = s.pings(ia);
  EXPECT_TRUE(s.esperar([&] { return s.pings(iv) >= pv + 3 && s.pings(ia) >= pa + 3; }));
  EXPECT_EQ(avisos.load(), 1);
}

// After the switch the host stops reading, so the viewer's write to the direct stream waits
// for room; the viewer's pings to the server go on all the same.
TEST(Relevo, LosPingsSiguenMientrasLaEscrituraDirectaEspera) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  auto [del_visor, del_anfitrion] = pares_cruzados();
  auto gv = std::make_shared<GuionIntento>();
  gv->par = std::move(del_visor);
  auto ga = std::make_shared<GuionIntento>();
  ga->par = std::move(del_anfitrion);
  Anfitrion a(s, ajustes(ga));
  std::atomic<int> avisos{0};
  auto p = llamar(s, a, ajustes(gv), [&] { ++avisos; });
  ASSERT_TRUE(p);
  ASSERT_TRUE(s.esperar([&] { return avisos.load() == 1; }));
  const int fd = p->visor.get();
  std::atomic<std::size_t> enviados{0};
  std::thread escritor([fd, &enviados] {
    const auto trozo = al_azar(65536, 8);
    while (::send(fd, trozo.data(), trozo.size(), MSG_NOSIGNAL) > 0) enviados += trozo.size();
  });
  // Every buffer on the way fills; then the viewer's relay waits inside its direct write.
  for (std::size_t visto = SIZE_MAX; visto != enviados.load();) {
    visto = enviados.load();
    std::this_thread::sleep_for(300ms);
  }
  const std::size_t iv = indice_de(s, "TOLVA/4 LLAMAR");
  const std::size_t antes = s.pings(iv);
  EXPECT_TRUE(s.esperar([&] { return s.pings(iv) >= antes + 5; }));
  ::shutdown(fd, SHUT_RDWR);
  escritor.join();
}

// The peer's CAMBIO comes before this side's own pair: the answerer waits and switches.
TEST(Relevo, UnCambioAntesDelParPropioEsperaAlPar) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  auto [del_visor, del_anfitrion] = pares_cruzados();
  auto gv = std::make_shared<GuionIntento>();
  gv->par = std::move(del_visor);
  auto ga = std::make_shared<GuionIntento>();
  ga->par = std::move(del_anfitrion);
  ga->retraso = 250ms;  // inside espera_directa (400 ms)
  Anfitrion a(s, ajustes(ga));
  std::atomic<int> avisos{0};
  auto p = llamar(s, a, ajustes(gv), [&] { ++avisos; });
  ASSERT_TRUE(p);
  trasegar(*p, 1u << 20);
  EXPECT_TRUE(s.esperar([&] { return avisos.load() == 1; }));
  EXPECT_EQ(textos(s, "TOLVA/4 ATENDER"), std::vector<std::string>{"CAMBIO"});
}

// The peer switched but this side's pair never comes: after espera_directa the session
// ends on both sides; what was sent before the switch still arrived.
TEST(Relevo, SinParPropioTrasElCambioLaSesionTermina) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  auto [del_visor, del_anfitrion] = pares_cruzados();
  auto gv = std::make_shared<GuionIntento>();
  gv->par = std::move(del_visor);
  gv->retraso = 100ms;
  auto ga = std::make_shared<GuionIntento>();
  ga->colgar = true;
  Anfitrion a(s, ajustes(ga));
  auto p = llamar(s, a, ajustes(gv));
  ASSERT_TRUE(p);
  const auto antes = al_azar(100000, 3);
  ASSERT_TRUE(escribir_todo(p->visor.get(), antes.data(), antes.size()));
  EXPECT_TRUE(leer_exacto(p->anfitrion.get(), antes.size()) == antes);
  // Both session ends see the end of their stream.
  EXPECT_TRUE(leer_hasta_fin(p->anfitrion.get()).empty());
  EXPECT_TRUE(leer_hasta_fin(p->visor.get()).empty());
  // The stuck attempt was stopped when the relay ended.
  EXPECT_TRUE(s.esperar([&] { return ga->terminado.load(); }));
}

TEST(Relevo, SoloElPrimerCandidatosLlegaAlIntento) {
  fixtures::ServidorEncuentro s;
  s.unir_directo(true);
  auto gv = std::make_shared<GuionIntento>();
  gv->lineas = {"CANDIDATOS 127.0.0.1:1", "CANDIDATOS 127.0.0.1:2", "CANDIDATOS", "CAMBIOS"};
  gv->colgar = true;
  auto ga = std::make_shared<GuionIntento>();
  ga->colgar = true;
  Anfitrion a(s, ajustes(ga));
  auto p = llamar(s, a, ajustes(gv));
  ASSERT_TRUE(p);
  // Bytes behind the lines still flow, so the lines have been read by then.
  const auto datos = al_azar(5000, 4);
  ASSERT_TRUE(escribir_todo(p->visor.get(), datos.data(), datos.size()));
  EXPECT_TRUE(leer_exacto(p->anfitrion.get(), datos.size()) == datos);
  std::lock_guard l(ga->m);
  EXPECT_EQ(ga->recibidas, std::vector<std::string>{"CANDIDATOS 127.0.0.1:1"});
  ASSERT_TRUE(ga->opciones);
  EXPECT_TRUE(ga->opciones->acepta);
  EXPECT_EQ(ga->opciones->directa, std::optional<bool>(false));
}

// Either session end closing, or the server dropping a leg, ends both ends of the call.
TEST(Relevo, ElFinDeUnLadoLlegaAlOtro) {
  for (int caso = 0; caso < 4; ++caso) {
    SCOPED_TRACE(caso);
    fixtures::ServidorEncuentro s;
    Anfitrion a(s, ajustes());
    auto p = llamar(s, a, ajustes());
    ASSERT_TRUE(p);
    const auto datos = al_azar(70000, 5);
    ASSERT_TRUE(escribir_todo(p->visor.get(), datos.data(), datos.size()));
    EXPECT_TRUE(leer_exacto(p->anfitrion.get(), datos.size()) == datos);
    cl::FlujoLocal* queda = nullptr;
    switch (caso) {
      case 0: p->visor = {}; queda = &p->anfitrion; break;
      case 1: p->anfitrion = {}; queda = &p->visor; break;
      case 2: ASSERT_TRUE(s.cortar_pata(s.unidas().at(0), true)); queda = &p->anfitrion; break;
      case 3: ASSERT_TRUE(s.cortar_pata(s.unidas().at(0), false)); queda = &p->visor; break;
    }
    EXPECT_TRUE(leer_hasta_fin(queda->get()).empty());
  }
}

// A server that stops answering anything (not even pongs) is given up; one that answers
// pings keeps the relay alive far past the same limit.
TEST(Relevo, UnServidorMudoTerminaElRelevo) {
  auto t = tiempos_cortos();
  t.silencio_relevo = 300ms;
  {
    fixtures::ServidorEncuentro s;
    s.guionar("LLAMAR", fixtures::Guion::enmudecer("UNIDOS"));
    auto visor = cl::esperar_tarea_red<cl::FlujoLocal>(
        cl::llamar_equipo(s.servidor(), "LLAMAR 123456789 -", {}, ajustes(nullptr, t)));
    ASSERT_TRUE(visor.has_value());
    EXPECT_TRUE(leer_hasta_fin(visor->get()).empty());
  }
  {
    fixtures::ServidorEncuentro s;
    Anfitrion a(s, ajustes(nullptr, t));
    auto p = llamar(s, a, ajustes(nullptr, t));
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(1000ms);
    const auto datos = al_azar(1000, 6);
    ASSERT_TRUE(escribir_todo(p->visor.get(), datos.data(), datos.size()));
    EXPECT_TRUE(leer_exacto(p->anfitrion.get(), datos.size()) == datos);
  }
}

}  // namespace
}  // namespace relevo_prueba
