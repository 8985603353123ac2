// Sessions by device ID across the network lab: the host program on a private X display in
// one home, the line-driven viewer in another (or in the same one), the rendezvous server and
// two STUN servers on the simulated internet, each home behind its own NAT router. Each case
// says whether the session must move to the direct path; on either path frames keep coming,
// the pointer moves on the host's screen and a file arrives byte for byte.

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fixtures/laboratorio.h"

// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

namespace {

namespace lab = fixtures::laboratorio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Nat;

struct Caso {
  const char* nombre;
  lab::Plano plano;
  bool directa;  // the session must move to QUIC
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nombre; }

constexpr lab::Casa casa(Nat nat, lab::Enlace enlace = {}) { return {.nat = nat, .enlace = enlace}; }

const Caso CASOS[] = {
    // Both mappings keep the port STUN saw, so each side's probes open the way for the other.
    {"ConservanPuertos", {.anfitrion = casa(Nat::PreservaPuertos), .visor = casa(Nat::PreservaPuertos)}, true},
    // The host's router gives each destination a port of its own: the port it showed STUN is
    // not the one the viewer could reach, and the session stays on the relay.
    {"AnfitrionSimetrico", {.anfitrion = casa(Nat::Simetrica), .visor = casa(Nat::PreservaPuertos)}, false},
    {"AmbosSimetricos", {.anfitrion = casa(Nat::Simetrica), .visor = casa(Nat::Simetrica)}, false},
    // Two computers of one network, no NAT between them: the interface addresses meet.
    {"MismaRedSinNat", {.anfitrion = casa(Nat::Ninguna), .visor = {}, .misma_red = true}, true},
    // A slow, jittery link on the host's side: 40 ms ± 5 ms each way.
    {"ConservanPuertosEnlaceLento",
     {.anfitrion = casa(Nat::PreservaPuertos, {40ms, 5ms}), .visor = casa(Nat::PreservaPuertos)},
     true},
};

bool empieza(const std::string& l, std::string_view p) { return l.starts_with(p); }

// The value of `clave=` in an event line.
std::string campo(const std::string& linea, std::string_view clave) {
  const auto i = linea.find(" " + std::string(clave) + "=");
  if (i == std::string::npos) return {};
  const auto desde = i + clave.size() + 2;
  return linea.substr(desde, linea.find(' ', desde) - desde);
}

// The ports of the local and the public addresses in the CANDIDATOS line listing `ip_local`.
struct Candidatos {
  std::set<std::string> locales, publicos;
};
std::optional<Candidatos> candidatos_de(lab::Laboratorio& l, const std::string& ip_local,
                                        const std::string& ip_publica) {
  constexpr std::string_view PALABRA = "TEXTO CANDIDATOS ";
  const auto i = l.servidor().esperar([&](const std::string& s) {
    return s.starts_with(PALABRA) && s.find(ip_local + ":") != std::string::npos;
  });
  if (!i) return std::nullopt;
  Candidatos c;
  const std::string lista = l.servidor()[*i].substr(PALABRA.size()) + ",";
  for (std::size_t desde = 0, coma; (coma = lista.find(',', desde)) != std::string::npos; desde = coma + 1) {
    const auto d = lista.substr(desde, coma - desde);
    const auto puerto = d.substr(d.rfind(':') + 1);
    if (d.starts_with(ip_local + ":")) c.locales.insert(puerto);
    if (d.starts_with(ip_publica + ":")) c.publicos.insert(puerto);
  }
  return c;
}

// What STUN must have shown of one side: through a port-keeping NAT its one public port is
// its socket's, a symmetric one gave each STUN server another, and without NAT it has none.
void comprobar_nat(lab::Laboratorio& l, const std::string& ip_local, const std::string& ip_publica,
                   Nat nat) {
  SCOPED_TRACE("candidatos de " + ip_local);
  const auto c = candidatos_de(l, ip_local, ip_publica);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->locales.size(), 1u);
  switch (nat) {
    case Nat::PreservaPuertos: EXPECT_EQ(c->publicos, c->locales); break;
    case Nat::Simetrica: EXPECT_EQ(c->publicos.size(), 2u); break;
    case Nat::Ninguna: EXPECT_TRUE(c->publicos.empty()); break;
  }
}

std::pair<int, int> puntero(const std::string& pantalla) {
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return {-1, -1};
  Window raiz, hijo;
  int x = -1, y = -1, wx, wy;
  unsigned mascara;
  XQueryPointer(d, DefaultRootWindow(d), &raiz, &hijo, &x, &y, &wx, &wy, &mascara);
  XCloseDisplay(d);
  return {x, y};
}

class Laboratorio : public testing::TestWithParam<Caso> {};

TEST_P(Laboratorio, SesionPorId) {
  if (auto motivo = lab::por_que_no_hay_laboratorio()) GTEST_SKIP() << *motivo;
  const Caso& caso = GetParam();
  lab::Laboratorio l(caso.plano);
  const auto pantalla = l.lanzar_pantalla(1280, 720);
  const auto recibidos = l.carpeta() / "recibidos";
  fs::create_directories(recibidos);
  l.lanzar_anfitrion(pantalla, recibidos);
  auto& proceso = l.lanzar_visor();
  fixtures::laboratorio::Lineas visor(proceso);

  auto es = [](std::string_view p) { return [p](const std::string& s) { return empieza(s, p); }; };
  const auto conectado = visor.esperar(
      [](auto& s) { return empieza(s, "CONECTADO") || empieza(s, "NO-CONECTADO"); }, 30s);
  ASSERT_TRUE(conectado) << "el visor no dijo nada";
  ASSERT_TRUE(empieza(visor[*conectado], "CONECTADO")) << visor[*conectado];
  const auto cuando = std::chrono::steady_clock::now();
  EXPECT_EQ(campo(visor[*conectado], "por_servidor"), "1");
  ASSERT_TRUE(visor.esperar(es("PRIMER-CUADRO")));
  if (caso.directa) {
    ASSERT_TRUE(visor.esperar(es("DIRECTA"), 20s)) << "la sesión no pasó al camino directo";
  }
  for (const auto lugar : {lab::Lugar::Anfitrion, lab::Lugar::Visor}) {
    const bool otra_casa = lugar == lab::Lugar::Visor && !caso.plano.misma_red;
    comprobar_nat(l, l.direccion(lugar), l.direccion_publica(lugar),
                  otra_casa ? caso.plano.visor.nat : caso.plano.anfitrion.nat);
  }

  // Frames, decoded as the page would.
  auto medir = [&] {
    const auto desde = visor.todas().size();
    proceso.escribir("medir 1\n");
    const auto i = visor.esperar(es("MEDIDA"), 10s, desde);
    ASSERT_TRUE(i);
    EXPECT_GT(std::stoi(campo(visor[*i], "cuadros")), 0) << visor[*i];
    EXPECT_EQ(campo(visor[*i], "fallidos"), "0") << visor[*i];
  };
  medir();

  // Input reaches the host's screen.
  proceso.escribir("raton 0.25 0.5\n");
  const auto respuesta = visor.esperar([](auto& s) { return s == "OK" || empieza(s, "ERROR"); });
  ASSERT_TRUE(respuesta);
  ASSERT_EQ(visor[*respuesta], "OK");
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (puntero(pantalla) != std::pair(320, 360) && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(puntero(pantalla), std::pair(320, 360));

  // A file, byte for byte.
  std::string contenido(1 << 20, '\0');
  for (std::size_t i = 0; i < contenido.size(); ++i) contenido[i] = static_cast<char>((i * 7919) >> 3);
  const auto origen = l.carpeta() / "archivo del visor.bin";
  std::ofstream(origen, std::ios::binary) << contenido;
  proceso.escribir("archivo " + origen.string() + "\n");
  const auto archivo = visor.esperar(es("ARCHIVO"), 30s);
  ASSERT_TRUE(archivo);
  ASSERT_NE(visor[*archivo].find(" listo "), std::string::npos) << visor[*archivo];
  // The host keeps it under its own name once it has it all.
  const auto destino = recibidos / origen.filename();
  const auto hasta = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(destino) && std::chrono::steady_clock::now() < hasta)
    std::this_thread::sleep_for(20ms);
  std::ifstream llegado(destino, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(llegado), {}) == contenido)
      << "el archivo no llegó igual";

  if (!caso.directa) {
    // Past the end of any direct attempt, the session is still on the relay, and working.
    std::this_thread::sleep_until(cuando + 6500ms);
    medir();
  }
  auto lineas = visor.todas();
  EXPECT_EQ(std::count_if(lineas.begin(), lineas.end(), es("DIRECTA")), caso.directa ? 1 : 0);
  // Each side said CAMBIO through the server, or neither did.
  const auto& servidor = l.servidor().todas();
  EXPECT_EQ(std::count(servidor.begin(), servidor.end(), "TEXTO CAMBIO"), caso.directa ? 2 : 0);

  proceso.escribir("cerrar\n");
  EXPECT_EQ(proceso.esperar(20s), 0);
  // The session ended only when the viewer closed it.
  lineas = visor.todas();
  std::vector<std::string> fines;
  std::copy_if(lineas.begin(), lineas.end(), std::back_inserter(fines), es("FIN"));
  EXPECT_EQ(fines, std::vector<std::string>{"FIN Cerraste la sesión."});
}

INSTANTIATE_TEST_SUITE_P(Casos, Laboratorio, testing::ValuesIn(CASOS),
                         [](const testing::TestParamInfo<Caso>& i) { return std::string(i.param.nombre); });

}  // namespace
