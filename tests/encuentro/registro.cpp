// The registration loop against the test rendezvous server on loopback.
#include "encuentro/cliente/registro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "encuentro/cliente/peticiones.h"
#include "encuentro/cliente/runtime.h"
#include "plataforma/hilos.h"
#include "tests/fixtures/encuentro_servidor/servidor.h"

namespace encuentro::cliente {
namespace {

using fixtures::Guion;
using namespace std::chrono_literals;
using E = EstadoServidor;

constexpr IdEquipo ID = 123456789;

Identidad identidad() {
  Identidad i;
  i.id = ID;
  for (std::size_t k = 0; k < i.clave.size(); ++k) i.clave[k] = static_cast<std::uint8_t>(k);
  return i;
}

// Short intervals and delays; the request limits keep their defaults, so a loaded machine
// does not fail attempts the test expects to succeed.
Tiempos cortos() {
  Tiempos t;
  t.ping = 50ms;
  t.vigilancia = 20ms;
  t.silencio = 2s;
  t.espera_inicial = 10ms;
  t.espera_maxima = 150ms;
  t.espera_rechazo = 150ms;
  t.paso_espera = 5ms;
  return t;
}

// What the host sees of one registration; shared with the call threads, which may outlive
// a test's locals.
struct Visto {
  std::mutex m;
  std::vector<EstadoServidor> estados;
  std::vector<std::pair<std::string, Llamada>> llamadas;
  std::vector<std::string> hilos_llamada;
  std::vector<std::string> hilos_pase;
  std::vector<std::string> hilos_estado;
};

// Runs registrar_bloqueando on "tolva-encuentro" as a host does, and stops it at the end.
class Anfitrion {
 public:
  Anfitrion(std::string servidor, Tiempos t = cortos(),
            std::function<std::optional<std::string>()> pase = {}) {
    Registro r;
    r.servidor = std::move(servidor);
    r.identidad = identidad();
    r.tiempos = t;
    r.parar = parar_;
    r.estado = [v = visto] (const EstadoServidor& e) {
      std::lock_guard b(v->m);
      v->estados.push_back(e);
      v->hilos_estado.push_back(plataforma::nombre_de_este_hilo());
    };
    if (pase)
      r.pase = [v = visto, pase] {
        {
          std::lock_guard b(v->m);
          v->hilos_pase.push_back(plataforma::nombre_de_este_hilo());
        }
        return pase();
      };
    r.llamada = [v = visto](std::string servidor_, Llamada l) {
      std::lock_guard b(v->m);
      v->llamadas.emplace_back(std::move(servidor_), std::move(l));
      v->hilos_llamada.push_back(plataforma::nombre_de_este_hilo());
    };
    hilo_ = plataforma::lanzar_hilo("tolva-encuentro",
                                    [r = std::move(r)]() mutable { registrar_bloqueando(std::move(r)); });
  }
  ~Anfitrion() { parar(); }

  void parar() {
    parar_->store(true);
    if (hilo_.joinable()) hilo_.join();
  }
  std::vector<EstadoServidor> estados() {
    std::lock_guard b(visto->m);
    return visto->estados;
  }
  std::size_t llamadas() {
    std::lock_guard b(visto->m);
    return visto->llamadas.size();
  }

  std::shared_ptr<Visto> visto = std::make_shared<Visto>();

 private:
  std::shared_ptr<std::atomic<bool>> parar_ = std::make_shared<std::atomic<bool>>(false);
  std::thread hilo_;
};

std::size_t abiertos(const fixtures::ServidorEncuentro& srv) {
  std::size_t n = 0;
  for (const auto& r : srv.registros()) n += r.abierto;
  return n;
}

TEST(Registro, EnLineaYVistoPorConsultar) {
  fixtures::ServidorEncuentro srv;
  Anfitrion a(srv.servidor());
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  ASSERT_TRUE(srv.esperar([&] { return a.estados().size() == 2; }));
  EXPECT_EQ(a.estados(), (std::vector<E>{E::conectando(), E::en_linea()}));

  auto r = esperar_tarea_red(consultar_en_linea(srv.servidor(), {ID, 987654321}));
  ASSERT_TRUE(r) << escribir_error_encuentro(r.error());
  EXPECT_EQ(*r, std::vector<IdEquipo>{ID});

  const auto reg = srv.registros().at(0);
  EXPECT_EQ(reg.id, ID);
  EXPECT_EQ(reg.clave, a_hex(identidad().clave));
  EXPECT_EQ(reg.pase, std::nullopt);
  EXPECT_EQ(srv.peticiones().at(0), "TOLVA/4 REGISTRAR 123456789 " + a_hex(identidad().clave));
  {
    std::lock_guard b(a.visto->m);
    for (const auto& h : a.visto->hilos_estado) EXPECT_EQ(h, "tolva-encuentro");
  }

  // Stopping closes the line with a close message and reports nothing more.
  a.parar();
  EXPECT_TRUE(srv.esperar([&] { return abiertos(srv) == 0; }));
  EXPECT_EQ(a.estados(), (std::vector<E>{E::conectando(), E::en_linea()}));
  auto despues = esperar_tarea_red(consultar_en_linea(srv.servidor(), {ID}));
  ASSERT_TRUE(despues);
  EXPECT_TRUE(despues->empty());
}

TEST(Registro, ElPaseSoloCuandoElProveedorLoDa) {
  fixtures::ServidorEncuentro srv;
  // The first attempt gets a pase, the second nothing; the server drops the first line so
  // the loop asks again.
  auto dados = std::make_shared<std::atomic<int>>(0);
  srv.guionar("REGISTRAR", Guion::cerrar());
  Anfitrion a(srv.servidor(), cortos(), [dados]() -> std::optional<std::string> {
    if (dados->fetch_add(1) == 0) return "pase-de-turno";
    return std::nullopt;
  });
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  const auto peticiones = srv.peticiones();
  ASSERT_GE(peticiones.size(), 2u);
  const std::string base = "TOLVA/4 REGISTRAR 123456789 " + a_hex(identidad().clave);
  EXPECT_EQ(peticiones[0], base + " pase-de-turno");
  EXPECT_EQ(peticiones[1], base);
  std::lock_guard b(a.visto->m);
  ASSERT_FALSE(a.visto->hilos_pase.empty());
  for (const auto& h : a.visto->hilos_pase) EXPECT_EQ(h, "tolva-encuentro");
}

// Instants at which the server got each REGISTRAR.
std::vector<std::chrono::steady_clock::time_point> intentos(const fixtures::ServidorEncuentro& s) {
  std::vector<std::chrono::steady_clock::time_point> v;
  for (const auto& c : s.conexiones())
    if (!c.empty() && c.front().datos.starts_with("TOLVA/4 REGISTRAR")) v.push_back(c.front().cuando);
  return v;
}

TEST(Registro, FallosRepetidosSeInformanUnaVezYEsperanCadaVezMas) {
  fixtures::ServidorEncuentro srv;
  for (int i = 0; i < 6; ++i) srv.guionar("REGISTRAR", Guion::cerrar());
  const Tiempos t = cortos();
  Anfitrion a(srv.servidor(), t);
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  ASSERT_TRUE(srv.esperar([&] { return a.estados().size() == 3; }));
  EXPECT_EQ(a.estados(),
            (std::vector<E>{E::conectando(), E::sin_conexion("error de red: unexpected end of file"),
                            E::en_linea()}));
  // Each wait is at least the doubled delay, capped: 20, 40, 80, 150, 150, 150 ms.
  const auto v = intentos(srv);
  ASSERT_EQ(v.size(), 7u);
  const std::vector<Tiempos::ms> minimos{20ms, 40ms, 80ms, 150ms, 150ms, 150ms};
  for (std::size_t i = 0; i < minimos.size(); ++i)
    EXPECT_GE(v[i + 1] - v[i], minimos[i]) << "espera " << i;
}

TEST(Registro, UnRechazoEsperaLoSuyo) {
  fixtures::ServidorEncuentro srv;
  srv.guionar("REGISTRAR", Guion::responder("ERROR Equipo dado de baja."));
  srv.guionar("REGISTRAR", Guion::responder("CUENTA Pase caducado."));
  Tiempos t = cortos();
  t.espera_rechazo = 300ms;
  t.espera_maxima = 300ms;
  Anfitrion a(srv.servidor(), t);
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  ASSERT_TRUE(srv.esperar([&] { return a.estados().size() == 4; }));
  EXPECT_EQ(a.estados(), (std::vector<E>{E::conectando(), E::rechazado("Equipo dado de baja."),
                                         E::sin_conexion("Pase caducado."), E::en_linea()}));
  const auto v = intentos(srv);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_GE(v[1] - v[0], 300ms);
  // A CUENTA reply doubles the delay like a network failure (capped here at 300 ms).
  EXPECT_GE(v[2] - v[1], 300ms);
}

TEST(Registro, LineaPerdidaSeRehace) {
  fixtures::ServidorEncuentro srv;
  Anfitrion a(srv.servidor());
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  // The server ends the line: the loop reports it and registers again after the first delay.
  ASSERT_TRUE(srv.cerrar_linea(ID));
  ASSERT_TRUE(srv.esperar([&] { return srv.registros().size() == 2 && abiertos(srv) == 1; }));
  ASSERT_TRUE(srv.esperar([&] { return a.estados().size() == 4; }));
  EXPECT_EQ(a.estados(),
            (std::vector<E>{E::conectando(), E::en_linea(),
                            E::sin_conexion("Se cortó la conexión con el servidor."), E::en_linea()}));
}

TEST(Registro, ServidorMudoYPingsQueMantienenLaLinea) {
  fixtures::ServidorEncuentro srv;
  Tiempos t = cortos();
  t.silencio = 1s;
  Anfitrion a(srv.servidor(), t);
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  // PONG answers keep the line for well past the silence limit.
  auto pings = [&] {
    std::size_t n = 0;
    const auto conexiones = srv.conexiones();
    for (const auto& m : conexiones.at(0)) n += m.datos == "PING";
    return n;
  };
  ASSERT_TRUE(srv.esperar([&] { return pings() >= 40; }));
  EXPECT_EQ(a.estados(), (std::vector<E>{E::conectando(), E::en_linea()}));
  EXPECT_EQ(srv.registros().size(), 1u);

  srv.callar_registros(true);
  ASSERT_TRUE(srv.esperar([&] { return a.estados().size() >= 3; }));
  EXPECT_EQ(a.estados().at(2), E::sin_conexion("El servidor dejó de responder."));
  // and it registers again at once.
  EXPECT_TRUE(srv.esperar([&] { return srv.registros().size() >= 2; }));
}

TEST(Registro, LasLlamadasVanAlManejadorEnSuHilo) {
  fixtures::ServidorEncuentro srv;
  Anfitrion a(srv.servidor());
  ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
  for (const char* linea : {"LLAMADA 17 desatendido 5y3f", "LLAMADA 17 otra", "hola", "LLAMADA17",
                            "LLAMADA 18"})
    ASSERT_TRUE(srv.empujar(ID, linea));
  ASSERT_TRUE(srv.esperar([&] { return a.llamadas() >= 2; }));
  // Pushed lines arrive in order, so nothing else can come after the last valid one.
  std::lock_guard b(a.visto->m);
  ASSERT_EQ(a.visto->llamadas.size(), 2u);
  // Each call runs on its own thread, so their order is not fixed.
  std::sort(a.visto->llamadas.begin(), a.visto->llamadas.end(),
            [](const auto& x, const auto& y) { return x.second.llamada < y.second.llamada; });
  EXPECT_EQ(a.visto->llamadas[0], std::make_pair(srv.servidor(), Llamada{17, true, "5y3f"}));
  EXPECT_EQ(a.visto->llamadas[1], std::make_pair(srv.servidor(), Llamada{18, false, std::nullopt}));
  for (const auto& h : a.visto->hilos_llamada) EXPECT_EQ(h, "tolva-llamada");
}

// A gate that threads wait at until the test opens it.
class Compuerta {
 public:
  void esperar() {
    std::unique_lock b(m_);
    cv_.wait(b, [&] { return abierta_; });
  }
  void abrir() {
    {
      std::lock_guard b(m_);
      abierta_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool abierta_ = false;
};

// The loop on a thread of its own that the test never joins, so a loop that does not end
// fails the test instead of hanging it.
struct RegistroSuelto {
  explicit RegistroSuelto(Registro r) {
    r.parar = parar;
    plataforma::lanzar_hilo("tolva-encuentro", [r = std::move(r), fin = fin]() mutable {
      registrar_bloqueando(std::move(r));
      fin->store(true);
    }).detach();
  }
  bool termina(std::chrono::milliseconds limite = 10s) {
    const auto hasta = std::chrono::steady_clock::now() + limite;
    while (!fin->load() && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(5ms);
    return fin->load();
  }
  std::shared_ptr<std::atomic<bool>> parar = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> fin = std::make_shared<std::atomic<bool>>(false);
};

// At the stop the loop's close message is never read (the server stopped reading), so the
// loop waits out its close while the intervals go on ticking: the queue fills and they wait
// for room in it. Stopping must still end the loop.
TEST(Registro, ParaAunqueLosIntervalosEsperenSitioEnLaCola) {
  fixtures::ServidorEncuentro srv;
  srv.guionar("REGISTRAR", Guion::enmudecer("OK"));
  auto en_linea = std::make_shared<std::atomic<bool>>(false);
  Registro r;
  r.servidor = srv.servidor();
  r.identidad = identidad();
  r.tiempos = cortos();
  r.tiempos.ping = 1ms;
  r.tiempos.vigilancia = 200ms;
  r.estado = [en_linea](const EstadoServidor& e) {
    if (e == E::en_linea()) en_linea->store(true);
  };
  RegistroSuelto reg(r);
  ASSERT_TRUE(srv.esperar([&] { return en_linea->load(); }));
  reg.parar->store(true);
  EXPECT_TRUE(reg.termina());
}

// Whatever a hook throws ends only that attempt: the loop notes it, takes it as a lost line
// and registers again.
TEST(Registro, UnaExcepcionDeUnGanchoNoAcabaConElRegistro) {
  struct Caso {
    const char* nombre;
    bool en_estado;  // else in the notice hook, on a call turned away
  };
  for (const Caso caso : {Caso{"sumidero de estado", true}, Caso{"aviso", false}}) {
    SCOPED_TRACE(caso.nombre);
    fixtures::ServidorEncuentro srv;
    auto visto = std::make_shared<Visto>();
    auto notas = std::make_shared<std::vector<std::string>>();
    auto llamadas = std::make_shared<Compuerta>();
    auto lanzado = std::make_shared<std::atomic<bool>>(false);
    Registro r;
    r.servidor = srv.servidor();
    r.identidad = identidad();
    r.tiempos = cortos();
    r.estado = [visto, lanzado, caso](const EstadoServidor& e) {
      {
        std::lock_guard b(visto->m);
        visto->estados.push_back(e);
      }
      if (caso.en_estado && e == E::en_linea() && !lanzado->exchange(true))
        throw std::runtime_error("sumidero roto");
    };
    r.aviso = [visto, notas, lanzado, caso](std::string_view t) {
      {
        std::lock_guard b(visto->m);
        notas->emplace_back(t);
      }
      if (!caso.en_estado && !lanzado->exchange(true)) throw std::runtime_error("aviso roto");
    };
    r.llamada = [llamadas](std::string, Llamada) { llamadas->esperar(); };
    RegistroSuelto reg(r);
    ASSERT_TRUE(srv.esperar([&] { return abiertos(srv) == 1; }));
    if (!caso.en_estado) {
      for (int i = 1; i <= LLAMADAS_A_LA_VEZ + 1; ++i)
        ASSERT_TRUE(srv.empujar(ID, fmt::format("LLAMADA {}", i)));
    }
    ASSERT_TRUE(srv.esperar([&] { return srv.registros().size() == 2 && abiertos(srv) == 1; }));
    ASSERT_TRUE(srv.esperar([&] {
      std::lock_guard b(visto->m);
      return visto->estados.size() == 4;
    }));
    {
      std::lock_guard b(visto->m);
      EXPECT_EQ(visto->estados,
                (std::vector<E>{E::conectando(), E::en_linea(),
                                E::sin_conexion("Se cortó la conexión con el servidor."), E::en_linea()}));
      const std::string roto = caso.en_estado ? "sumidero roto" : "aviso roto";
      EXPECT_TRUE(std::any_of(notas->begin(), notas->end(),
                              [&](const std::string& n) { return n.find(roto) != std::string::npos; }))
          << ::testing::PrintToString(*notas);
    }
    reg.parar->store(true);
    llamadas->abrir();
    EXPECT_TRUE(reg.termina());
  }
}

}  // namespace
}  // namespace encuentro::cliente
