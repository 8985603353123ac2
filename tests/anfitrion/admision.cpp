// Admission: which password each path uses, the refusal texts in their order, what is
// counted, the notices, the lock-out and the hold after repeated wrong codes.

#include <sys/socket.h>

#include "nucleo/boleto.h"
#include "tests/anfitrion/comun.h"

namespace {

using namespace prueba;

constexpr std::uint64_t ID_PROPIO = 123456789;
const std::vector<std::uint8_t> SECRETO(16, 0x42);

std::string hex_de(std::string_view t) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string texto_boleto(std::uint64_t anfitrion, std::uint64_t vence) {
  return "tolva-boleto/1 anfitrion=" + std::to_string(anfitrion) +
         " cuenta=7 correo=tecnico@empresa.es vence=" + std::to_string(vence);
}

enum class Host { SoloCodigo, ConClave, Empresa };

an::Configuracion configuracion_de(Host h) {
  auto c = configuracion_base();
  encuentro::Identidad id;
  id.id = ID_PROPIO;
  c.identidad = id;
  if (h == Host::ConClave) c.desatendido = an::Desatendido{{'c', 'l', 'a', 'v', 'e'}, std::nullopt, {}};
  if (h == Host::Empresa) c.desatendido = an::Desatendido{{}, SECRETO, {}};
  return c;
}

TEST(Admision, CaminosTextosYCuentas) {
  const std::uint64_t ahora = nucleo::boleto::ahora_unix();
  const std::string bueno = texto_boleto(ID_PROPIO, ahora + 3600);
  const std::string llave_buena = nucleo::boleto::firmar_boleto(SECRETO, bueno);
  struct Caso {
    std::string nombre;
    Host host;
    bool desatendido;
    std::optional<std::string> boleto;
    std::string clave;
    std::string rechazo;  // empty: admitted
    std::uint32_t fallos_codigo, fallos_clave;
    std::string visor, direccion;  // of Conectado when admitted
    std::string linea;             // a log line expected, if any
  };
  const std::vector<Caso> casos = {
      {"código bueno", Host::SoloCodigo, false, {}, "123456", "", 0, 0, "visor de prueba",
       "127.0.0.1:5000", ""},
      {"código malo", Host::SoloCodigo, false, {}, "654321",
       std::string(an::texto::CODIGO_EQUIVOCADO), 1, 0, "", "", ""},
      {"la red local siempre usa el código", Host::ConClave, false, {}, "clave",
       std::string(an::texto::CODIGO_EQUIVOCADO), 1, 0, "", "", ""},
      {"la empresa también, en la red local", Host::Empresa, false, {}, "123456", "", 0, 0,
       "visor de prueba", "127.0.0.1:5000", ""},
      {"sin desatendido", Host::SoloCodigo, true, {}, "123456",
       std::string(an::texto::SIN_DESATENDIDO), 0, 0, "", "", ""},
      {"clave buena", Host::ConClave, true, {}, "clave", "", 0, 0, "visor de prueba",
       "127.0.0.1:5000, sin código", ""},
      {"clave mala", Host::ConClave, true, {}, "otra", std::string(an::texto::CLAVE_EQUIVOCADA),
       0, 1, "", "", ""},
      {"boleto bueno", Host::Empresa, true, hex_de(bueno), llave_buena, "", 0, 0,
       "tecnico@empresa.es (desde visor de prueba)", "127.0.0.1:5000, sin código", ""},
      {"boleto bueno, llave mala", Host::Empresa, true, hex_de(bueno), std::string(64, 'a'),
       std::string(an::texto::BOLETO_OTRO_EQUIPO), 0, 1, "", "", ""},
      {"sin boleto", Host::Empresa, true, {}, "", std::string(an::texto::BOLETO_NO_SIRVE), 0, 1,
       "", "", "boleto que no sirve: sin boleto"},
      {"boleto de otro equipo", Host::Empresa, true, hex_de(texto_boleto(ID_PROPIO + 1, ahora + 60)),
       "x", std::string(an::texto::BOLETO_NO_SIRVE), 0, 1, "", "", "boleto que no sirve: OtroEquipo"},
      {"boleto vencido", Host::Empresa, true, hex_de(texto_boleto(ID_PROPIO, ahora - 601)), "x",
       std::string(an::texto::BOLETO_NO_SIRVE), 0, 1, "", "", "boleto que no sirve: Vencido"},
      {"boleto basura", Host::Empresa, true, std::string("zz"), "x",
       std::string(an::texto::BOLETO_NO_SIRVE), 0, 1, "", "", "boleto que no sirve: Forma"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Banco b(configuracion_de(c.host));
    {
      auto v = b.conectar(c.desatendido, c.boleto);
      auto r = v.entrar(c.clave);
      if (c.rechazo.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().mostrar();
        EXPECT_EQ(r->nombre, "equipo de prueba");
        EXPECT_EQ(r->ancho, b.patron->ancho);
        EXPECT_EQ(r->alto, b.patron->alto);
        ASSERT_TRUE(b.esperar_evento<an::evento::Conectado>());
        EXPECT_EQ(b.eventos_de<an::evento::Conectado>().at(0),
                  (an::evento::Conectado{c.visor, c.direccion}));
        ASSERT_TRUE(v.enviar(pr::Adios{}));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(rechazo_de(r.error()), c.rechazo) << r.error().mostrar();
        EXPECT_TRUE(v.cerrado_sin_mensaje());
      }
    }
    b.esperar_fin();
    EXPECT_FALSE(b.host->ocupado.load());
    EXPECT_EQ(b.host->fallos_codigo.load(), c.fallos_codigo);
    EXPECT_EQ(b.host->fallos_clave.load(), c.fallos_clave);
    // Only a wrong key after the handshake is a notice.
    const auto rechazados = b.eventos_de<an::evento::Rechazado>();
    const bool tras_apreton = c.rechazo == an::texto::CODIGO_EQUIVOCADO ||
                              c.rechazo == an::texto::CLAVE_EQUIVOCADA ||
                              c.rechazo == an::texto::BOLETO_OTRO_EQUIPO;
    if (tras_apreton) {
      ASSERT_EQ(rechazados.size(), 1u);
      EXPECT_EQ(rechazados[0], (an::evento::Rechazado{"127.0.0.1:5000", c.rechazo}));
    } else {
      EXPECT_TRUE(rechazados.empty());
    }
    if (!c.linea.empty()) {
      EXPECT_EQ(b.lineas_con(c.linea), 1) << c.linea;
    }
    // Refusals are not logged as failed sessions.
    EXPECT_EQ(b.lineas_con("sesión con"), 0);
  }
}

TEST(Admision, UnCodigoBuenoTrasTresMalosPoneLaCuentaACero) {
  Banco b;
  for (int i = 0; i < 3; ++i) {
    auto v = b.conectar();
    EXPECT_FALSE(v.entrar("000000"));
    b.esperar_fin();
  }
  EXPECT_EQ(b.host->fallos_codigo.load(), 3u);
  {
    auto v = b.conectar();
    ASSERT_TRUE(v.entrar("123456"));
    v.enviar(pr::Adios{});
  }
  b.esperar_fin();
  EXPECT_EQ(b.host->fallos_codigo.load(), 0u);
}

TEST(Admision, QuintoCodigoMaloRenuevaElCodigoYFrenaLasEntradas) {
  auto t = tiempos_cortos();
  t.freno_codigo = 300ms;
  t.freno_codigo_maximo = 1000ms;
  Banco b(configuracion_base(), t);
  const auto cinco_malos = [&] {
    for (int i = 0; i < 5; ++i) {
      auto v = b.conectar();
      auto r = v.entrar("999999");
      ASSERT_FALSE(r);
      EXPECT_EQ(rechazo_de(r.error()), an::texto::CODIGO_EQUIVOCADO);
      b.esperar_fin();
      if (i < 4) {
        EXPECT_EQ(b.host->codigo_actual->leer(), b.eventos_de<an::evento::CodigoNuevo>().empty()
                                                     ? "123456"
                                                     : b.eventos_de<an::evento::CodigoNuevo>().back().codigo);
      }
    }
  };
  cinco_malos();
  auto nuevos = b.eventos_de<an::evento::CodigoNuevo>();
  ASSERT_EQ(nuevos.size(), 1u);
  const std::string codigo = b.host->codigo_actual->leer();
  EXPECT_EQ(nuevos[0].codigo, codigo);
  EXPECT_EQ(b.host->fallos_codigo.load(), 0u);

  // Held back before the handshake, even with the right code; nothing is counted.
  {
    auto v = b.conectar();
    auto r = v.entrar(codigo);
    ASSERT_FALSE(r);
    EXPECT_EQ(rechazo_de(r.error()), an::texto::FRENO_CODIGO);
    b.esperar_fin();
  }
  EXPECT_EQ(b.host->fallos_codigo.load(), 0u);
  EXPECT_EQ(b.host->freno_siguiente, 600ms);

  // Once the hold has passed, five more wrong codes hold it twice as long, up to the maximum.
  std::this_thread::sleep_for(t.freno_codigo + 50ms);
  cinco_malos();
  EXPECT_EQ(b.host->freno_siguiente, 1000ms);
  std::this_thread::sleep_for(600ms + 50ms);

  // A successful admission resets the hold's growth.
  {
    auto v = b.conectar();
    ASSERT_TRUE(v.entrar(b.host->codigo_actual->leer()));
    v.enviar(pr::Adios{});
  }
  b.esperar_fin();
  EXPECT_EQ(b.host->freno_siguiente, 0ms);
  EXPECT_FALSE(an::frenado_ahora(*b.host));
}

TEST(Admision, CincoClavesMalasBloqueanElDesatendido) {
  auto t = tiempos_cortos();
  t.bloqueo_clave = 300ms;
  Banco b(configuracion_de(Host::ConClave), t);
  for (int i = 0; i < 5; ++i) {
    auto v = b.conectar(true);
    EXPECT_EQ(rechazo_de(v.entrar("mala").error()), an::texto::CLAVE_EQUIVOCADA);
    b.esperar_fin();
  }
  EXPECT_EQ(b.host->fallos_clave.load(), 0u);
  {
    // The refusal comes instead of the host's Apreton: it is sent before anything is read.
    auto v = b.conectar(true);
    auto r = v.apreton("clave");
    ASSERT_FALSE(r);
    EXPECT_EQ(rechazo_de(r.error()), an::texto::BLOQUEO_CLAVE);
    b.esperar_fin();
  }
  {
    // The code of a local viewer is not locked.
    auto v = b.conectar(false);
    ASSERT_TRUE(v.entrar("123456"));
    v.enviar(pr::Adios{});
    b.esperar_fin();
  }
  std::this_thread::sleep_for(t.bloqueo_clave + 50ms);
  {
    auto v = b.conectar(true);
    ASSERT_TRUE(v.entrar("clave"));
    v.enviar(pr::Adios{});
  }
  b.esperar_fin();
  EXPECT_EQ(b.host->fallos_clave.load(), 0u);
}

TEST(Admision, SinDesatendidoSeRechazaAntesQueElBloqueo) {
  Banco b(configuracion_de(Host::SoloCodigo));
  {
    std::lock_guard l(b.host->m_bloqueado);
    b.host->bloqueado_hasta = std::chrono::steady_clock::now() + 1h;
  }
  auto v = b.conectar(true);
  EXPECT_EQ(rechazo_de(v.apreton("x").error()), an::texto::SIN_DESATENDIDO);
}

TEST(Admision, VisorQueNoSigueElGuion) {
  Banco b;
  {
    // Hola before Apreton: no refusal, the connection just closes, and the log says why.
    auto v = b.conectar();
    ASSERT_TRUE(v.enviar_bytes(fixtures::VisorGuion::trama_plana(fixtures::hola_de_prueba())));
    EXPECT_TRUE(v.cerrado_sin_mensaje());
    b.esperar_fin();
    EXPECT_EQ(b.lineas_con("sesión con 127.0.0.1:5000: mensaje inválido: se esperaba el apretón: "), 1);
  }
  {
    auto v = b.conectar();
    auto m = v.apreton_con_version(3);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<pr::Rechazo>(*m).motivo, an::texto::VERSION_DISTINTA);
    b.esperar_fin();
    EXPECT_EQ(b.lineas_con(std::string("sesión con 127.0.0.1:5000: ") +
                           std::string(an::texto::VERSION_DISTINTA)),
              1);
  }
  {
    // Not a frame at all.
    auto v = b.conectar();
    const std::string basura = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(v.enviar_bytes({reinterpret_cast<const std::uint8_t*>(basura.data()), basura.size()}));
    EXPECT_TRUE(v.cerrado_sin_mensaje());
    b.esperar_fin();
    EXPECT_EQ(b.lineas_con("largo imposible"), 1);
  }
  {
    // Something else than Hola after the handshake.
    auto v = b.conectar();
    ASSERT_TRUE(v.apreton("123456"));
    ASSERT_TRUE(v.enviar(pr::Listo{}));
    auto r = v.recibir();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<pr::Rechazo>(*r).motivo, an::texto::OTRO_IDIOMA);
    b.esperar_fin();
    EXPECT_EQ(b.lineas_con("se esperaba el hola: "), 1);
  }
  EXPECT_EQ(b.host->fallos_codigo.load(), 0u);
  EXPECT_TRUE(b.eventos.copia().empty());
}

TEST(Admision, ElPlazoCortaAUnVisorQueGotea) {
  auto t = tiempos_cortos();
  t.espera_lectura = 5000ms;
  t.plazo_admision = 300ms;
  Banco b(configuracion_base(), t);
  auto v = b.conectar();
  // Each byte keeps the read alive; only the overall deadline ends it.
  const auto trama = fixtures::VisorGuion::trama_plana(pr::Apreton{4, pr::Bytes(33, 0x41)});
  v.gotear(trama, 40ms);
  b.esperar_fin();
  EXPECT_FALSE(b.host->ocupado.load());
  EXPECT_EQ(b.lineas_con("sesión con 127.0.0.1:5000: error de red: "), 1);
  EXPECT_EQ(b.lineas_con(std::error_code(ETIMEDOUT, std::system_category()).message()), 1);
}

TEST(Admision, UnVisorCalladoSeAcabaConLaEsperaDeLectura) {
  auto t = tiempos_cortos();
  t.espera_lectura = 200ms;
  Banco b(configuracion_base(), t);
  auto v = b.conectar();
  ASSERT_TRUE(v.apreton("123456"));
  // No Hola.
  b.esperar_fin();
  EXPECT_FALSE(b.host->ocupado.load());
  EXPECT_EQ(b.lineas_con("sesión con 127.0.0.1:5000: error de red: "), 1);
}

TEST(Admision, SinPantallaSeRechazaConElError) {
  Banco b;
  b.patron->fallar_inicio = true;
  auto v = b.conectar();
  auto r = v.entrar("123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(rechazo_de(r.error()),
            "Ese equipo no pudo compartir su pantalla: no se pudo capturar la pantalla: este "
            "equipo no tiene pantallas");
  b.esperar_fin();
  EXPECT_EQ(b.lineas_con("sesión con 127.0.0.1:5000: no se pudo capturar la pantalla"), 1);
  EXPECT_TRUE(b.eventos_de<an::evento::Conectado>().empty());
}

TEST(Admision, CapacidadesOfrecidasYSinLasDelVisor) {
  auto c = configuracion_base();
  c.carpeta_recibidos = std::filesystem::temp_directory_path();
  Banco b(c);
  b.host->sonda_bloqueo = [] { return pr::MotivoBloqueo::Ninguno; };
  b.host->gancho_sas = [] { return true; };
  auto v = b.conectar();
  auto r = v.entrar("123456");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->capacidades, pr::capacidad::ARCHIVOS | pr::capacidad::BLOQUEO |
                                pr::capacidad::CTRL_ALT_SUPR);
  EXPECT_EQ(r->codec, pr::codec::H264);
  v.enviar(pr::Adios{});
}

}  // namespace
