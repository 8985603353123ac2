// The connect flow: what each failure tells the page, how destinations and secrets are read,
// and the remembered password.

#include "tests/visor/comun.h"

using namespace prueba;

namespace {

constexpr std::string_view ID = "123 456 789";
constexpr std::string_view ID_LLANO = "123456789";

struct Caso {
  std::string nombre;
  std::function<void(ServiciosDoble&, vi::PeticionConectar&, vi::OpcionesVisor&, Host&)> preparar;
  vi::ErrorSesionVisor esperado;
};

vi::LlamarEquipo llamada_que_falla(nucleo::ErrorNucleo e) {
  return [e](const std::string&, const std::string&, std::function<void()>) -> nucleo::Resultado<int> {
    return std::unexpected(e);
  };
}

vi::TurnoAbierto turno() { return {"https://cuentas.ejemplo/api", "cred", "tok"}; }

}  // namespace

TEST(Conectar, CadaFalloLlevaSuTextoYSusBanderas) {
  const std::string cerrado = "Tu turno se cerró.";
  std::vector<std::shared_ptr<fixtures::Escucha>> mudos;
  const std::vector<Caso> casos = {
      {"empresa por ID desatendido sin turno",
       [](auto& s, auto& p, auto&, auto&) { s.empresa = true; p.destino = ID; p.desatendido = true; },
       {std::string(vi::texto::EMPRESA_SIN_TURNO), false, false, true}},
      {"empresa por ID atendido sin turno",
       [](auto& s, auto& p, auto&, auto&) { s.empresa = true; p.destino = ID; },
       {std::string(vi::texto::EMPRESA_SIN_TURNO), false, false, true}},
      {"boleto negado con turno cerrado",
       [&](auto& s, auto& p, auto&, auto&) {
         s.empresa = true; s.turno = turno(); p.destino = ID; p.desatendido = true;
         s.respuestas["/turno/boleto"] = std::unexpected(vi::ErrorCuenta{2, cerrado});
       },
       {cerrado, false, false, true}},
      {"pase del turno con sesión vencida",
       [](auto& s, auto& p, auto&, auto&) {
         s.empresa = true; s.turno = turno(); p.destino = ID;
         s.respuestas["/turno/pase"] = std::unexpected(vi::ErrorCuenta{1, {}});
       },
       {"Tu sesión de Brena Tolva venció: vuelve a entrar con tu correo y tu clave.", false, false, true}},
      {"boleto sin clave en la respuesta",
       [](auto& s, auto& p, auto&, auto&) {
         s.empresa = true; s.turno = turno(); p.destino = ID; p.desatendido = true;
         s.respuestas["/turno/boleto"] = nlohmann::json{{"boleto", "ab"}, {"pase", "p"}};
       },
       {"No se pudo llegar a tu cuenta de Brena Tolva. Revisa tu conexión a internet.", false, false, false}},
      {"personal desatendido sin clave recordada",
       [](auto& s, auto& p, auto&, auto&) { s.servidor = "127.0.0.1:1"; p.destino = ID; p.desatendido = true; },
       {std::string(vi::texto::ESCRIBE_CLAVE), false, true, false}},
      {"por ID sin servidor",
       [](auto&, auto& p, auto&, auto&) { p.destino = ID; p.codigo = "123456"; },
       {std::string(vi::texto::SIN_SERVIDOR), false, false, false}},
      {"servidor inalcanzable",
       [](auto& s, auto& p, auto& o, auto&) {
         s.servidor = "encuentro.ejemplo"; p.destino = ID; p.codigo = "1";
         o.llamar = llamada_que_falla(nucleo::ErrorNucleo::red("connection refused"));
       },
       {"No se pudo llegar al servidor de encuentro (encuentro.ejemplo). Revisa tu conexión a "
        "internet o el servidor en Ajustes.", false, false, false}},
      {"CUENTA del servidor en un equipo personal",
       [](auto& s, auto& p, auto& o, auto&) {
         s.servidor = "x"; p.destino = ID; p.codigo = "1";
         o.llamar = llamada_que_falla(nucleo::ErrorNucleo::cuenta("Entra a tu cuenta."));
       },
       {"Entra a tu cuenta.", true, false, false}},
      {"CUENTA del servidor en un equipo de empresa",
       [](auto& s, auto& p, auto& o, auto&) {
         s.empresa = true; s.turno = turno(); s.servidor = "x"; p.destino = ID; p.codigo = "1";
         s.pase_del_turno = vi::PaseGuardado{"p", 99999999999};
         o.llamar = llamada_que_falla(nucleo::ErrorNucleo::cuenta("Entra a tu cuenta."));
       },
       {"Entra a tu cuenta.", false, false, true}},
      {"ERROR del servidor con clave, desatendido",
       [](auto& s, auto& p, auto& o, auto&) {
         s.servidor = "x"; p.destino = ID; p.codigo = "x"; p.desatendido = true;
         o.llamar = llamada_que_falla(nucleo::ErrorNucleo::rechazado("Falta la clave."));
       },
       {"Falta la clave.", false, true, false}},
      {"ERROR del servidor con clave, atendido",
       [](auto& s, auto& p, auto& o, auto&) {
         s.servidor = "x"; p.destino = ID; p.codigo = "1";
         o.llamar = llamada_que_falla(nucleo::ErrorNucleo::rechazado("Falta la clave."));
       },
       {"Falta la clave.", false, false, false}},
      {"puerto cerrado",
       [](auto&, auto& p, auto&, auto&) {
         auto e = fixtures::escuchar_loopback();
         p.destino = fmt::format("127.0.0.1:{}", e.puerto);  // closed when `e` goes
         p.codigo = "123456";
       },
       {"Ese equipo no está compartiendo, o su firewall no deja entrar.", false, false, false}},
      {"un equipo que no contesta el apretón",
       [&](auto&, auto& p, auto& o, auto&) {
         auto e = std::make_shared<fixtures::Escucha>(fixtures::escuchar_loopback());
         p.destino = fmt::format("127.0.0.1:{}", e->puerto);  // accepted by the system, never read
         p.codigo = "123456";
         o.tiempos.espera_apreton = 100ms;
         mudos.push_back(std::move(e));
       },
       {"Ese equipo no responde. Revisa la dirección y que estén en la misma red.", false, false, false}},
      {"código equivocado",
       [](auto&, auto& p, auto&, auto& h) { p.destino = h.direccion(); p.codigo = "654321"; },
       {"El código no es el que muestra ese equipo.", false, false, false}},
      {"clave desatendida equivocada",
       [](auto& s, auto& p, auto& o, auto& h) {
         s.servidor = "x"; p.destino = ID; p.codigo = "otra"; p.desatendido = true; o.llamar = h.llamar();
       },
       {"La clave no es la de ese equipo.", false, true, false}},
  };
  Host host("la buena");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ASSERT_TRUE(host.esperar_libre());
    ServiciosDoble s;
    vi::PeticionConectar p;
    auto o = opciones_prueba();
    c.preparar(s, p, o, host);
    Paginas pag;
    auto r = vi::abrir_sesion_visor(s, p, pag.canales(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.esperado);
    EXPECT_EQ(s.ranura.sesion, nullptr);
    // Nothing reached the page before the session's threads.
    EXPECT_EQ(pag.fin->cuantos() + pag.cuadros->cuantos() + pag.eventos->cuantos(), 0u);
  }
}

TEST(Conectar, CuentaYTurnoAlFallar) {
  {  // a shift refused as closed is forgotten
    ServiciosDoble s;
    s.empresa = true;
    s.turno = turno();
    s.respuestas["/turno/pase"] = std::unexpected(vi::ErrorCuenta{2, "cerrado"});
    auto r = vi::abrir_sesion_visor(s, {std::string(ID), "1"}, Paginas{}.canales(), opciones_prueba());
    ASSERT_FALSE(r);
    EXPECT_EQ(s.olvidos_turno, std::vector<int>{2});
    EXPECT_FALSE(s.turno);
  }
  {  // a CUENTA refusal drops the cached pases
    ServiciosDoble s;
    s.servidor = "x";
    s.pase_cuenta = "viejo";
    auto o = opciones_prueba();
    o.llamar = llamada_que_falla(nucleo::ErrorNucleo::cuenta("no"));
    (void)vi::abrir_sesion_visor(s, {std::string(ID), "1"}, Paginas{}.canales(), o);
    EXPECT_EQ(s.pases_olvidados, 1);
  }
  {  // the JSON forms, keys in their order
    EXPECT_EQ((vi::ErrorSesionVisor{"á", false, true, false}.json()),
              R"({"mensaje":"á","cuenta":false,"clave":true,"turno":false})");
    EXPECT_EQ((vi::SesionAbierta{"h", 10, 20, true, "jpeg", true, false}.json()),
              R"({"nombre":"h","ancho":10,"alto":20,"porServidor":true,"codec":"jpeg","archivos":true,"ctrlAltSupr":false})");
  }
}

TEST(Conectar, TextoDeLaLlamadaYPasesDelTecnico) {
  Host host("clave");
  auto llamar = [&](ServiciosDoble& s, vi::PeticionConectar p) {
    auto o = opciones_prueba();
    o.llamar = host.llamar();
    auto r = vi::abrir_sesion_visor(s, std::move(p), Paginas{}.canales(), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().mensaje);
    if (r) {
      EXPECT_TRUE(r->por_servidor);
    }
    desconectar(s);
    EXPECT_TRUE(host.esperar_libre());
    std::lock_guard l(host.m);
    return host.llamadas.back();
  };
  {
    ServiciosDoble s;
    s.servidor = "  encuentro.ejemplo  ";
    auto [servidor, texto] = llamar(s, {std::string(ID), "123456"});
    EXPECT_EQ(servidor, "encuentro.ejemplo");
    EXPECT_EQ(texto, "LLAMAR 123456789 -");
    s.pase_cuenta = "PASE";
    EXPECT_EQ(llamar(s, {std::string(ID), "clave", 3, true}).second, "LLAMAR 123456789 PASE desatendido");
  }
  {  // technician: a ticket for unattended access
    ServiciosDoble s;
    s.servidor = "x";
    s.empresa = true;
    s.turno = turno();
    s.respuestas["/turno/boleto"] = nlohmann::json{{"boleto", "b0b0"}, {"clave", "clave"}, {"pase", "PT"}};
    EXPECT_EQ(llamar(s, {std::string(ID), "", 3, true, true}).second, "LLAMAR 123456789 PT desatendido b0b0");
    ASSERT_EQ(s.peticiones.size(), 1u);
    EXPECT_EQ(s.peticiones[0].first, "https://cuentas.ejemplo/api/turno/boleto");
    EXPECT_EQ(s.peticiones[0].second, (nlohmann::json{{"anfitrion", 123456789}}));
    // recordar is ignored on a company device
    EXPECT_TRUE(s.llavero.empty());
  }
  {  // technician attended: a cached pase valid past the next minute is reused, else fetched
    ServiciosDoble s;
    s.servidor = "x";
    s.empresa = true;
    s.turno = turno();
    const auto ahora = static_cast<std::uint64_t>(std::time(nullptr));
    s.pase_del_turno = vi::PaseGuardado{"GUARDADO", ahora + 3600};
    EXPECT_EQ(llamar(s, {std::string(ID), "123456"}).second, "LLAMAR 123456789 GUARDADO");
    EXPECT_TRUE(s.peticiones.empty());
    s.pase_del_turno = vi::PaseGuardado{"CASI", ahora + 30};
    s.respuestas["/turno/pase"] = nlohmann::json{{"pase", "NUEVO"}, {"vence", ahora + 7200}};
    EXPECT_EQ(llamar(s, {std::string(ID), "123456"}).second, "LLAMAR 123456789 NUEVO");
    ASSERT_TRUE(s.pase_del_turno);
    EXPECT_EQ(s.pase_del_turno->pase, "NUEVO");
    EXPECT_EQ(s.pase_del_turno->vence, ahora + 7200);
  }
}

TEST(Conectar, Destinos) {
  struct D {
    std::string texto;
    vi::DireccionDestino esperada;
  };
  const std::vector<D> casos = {
      {"192.168.1.20", {"192.168.1.20", 47800, false}},
      {" 10.0.0.1:9000 ", {"10.0.0.1", 9000, false}},
      {"[::1]:9001", {"::1", 9001, true}},
      {"fe80::1", {"fe80::1", 47800, true}},
      {"localhost", {"127.0.0.1", 47800, false}},
      {"localhost:9002", {"127.0.0.1", 9002, false}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto r = vi::resolver_destino(c.texto);
    ASSERT_TRUE(r.has_value()) << r.error().mostrar();
    EXPECT_EQ(*r, c.esperada);
    EXPECT_FALSE(encuentro::leer_id(c.texto));
  }
  EXPECT_EQ(encuentro::leer_id("123 456 789"), 123456789u);
  EXPECT_FALSE(vi::resolver_destino("localhost:puerto"));
}

TEST(Conectar, SecretosAtendidoYDesatendido) {
  EXPECT_EQ(vi::solo_digitos("12 34-56"), "123456");
  EXPECT_EQ(vi::solo_digitos("ñ١2"), "2");  // only ASCII digits
  {  // a code typed with spaces and dashes
    Host host;
    ServiciosDoble s;
    auto r = vi::abrir_sesion_visor(s, {host.direccion(), "12 34-56"}, Paginas{}.canales(), opciones_prueba());
    ASSERT_TRUE(r.has_value()) << r.error().mensaje;
    EXPECT_FALSE(r->por_servidor);
    EXPECT_EQ(r->nombre, "equipo de prueba");
    ASSERT_NE(s.ranura.sesion, nullptr);
  }
  {  // an unattended password is used as typed, spaces included
    Host host(" con espacios ");
    ServiciosDoble s;
    s.servidor = "x";
    auto o = opciones_prueba();
    o.llamar = host.llamar();
    auto r = vi::abrir_sesion_visor(s, {std::string(ID), " con espacios ", 3, true}, Paginas{}.canales(), o);
    ASSERT_TRUE(r.has_value()) << r.error().mensaje;
      desconectar(s);
    ASSERT_TRUE(host.esperar_libre());
    auto mal = vi::abrir_sesion_visor(s, {std::string(ID), "con espacios", 3, true}, Paginas{}.canales(), o);
    ASSERT_FALSE(mal.has_value());
    EXPECT_TRUE(mal.error().clave);
  }
}

TEST(Conectar, ClaveRecordadaSeGuardaSeUsaYSeBorra) {
  const std::string entrada = fmt::format("clave-{}", ID_LLANO);
  Host host("secreta");
  ServiciosDoble s;
  s.servidor = "x";
  auto o = opciones_prueba();
  o.llamar = host.llamar();
  // attended access and addresses never store
  auto conectar = [&](vi::PeticionConectar p) {
    auto r = vi::abrir_sesion_visor(s, std::move(p), Paginas{}.canales(), o);
    desconectar(s);
    EXPECT_TRUE(host.esperar_libre());
    return r;
  };
  ASSERT_TRUE(conectar({std::string(ID), "123456", 3, false, true}));
  ASSERT_TRUE(conectar({host.direccion(), "123456", 3, true, true}));
  EXPECT_TRUE(s.llavero.empty());

  ASSERT_TRUE(conectar({std::string(ID), "secreta", 3, true, true}));
  EXPECT_EQ(s.llavero[entrada], "secreta");
  // empty code: the remembered one
  auto r = conectar({std::string(ID), "", 3, true, false});
  ASSERT_TRUE(r.has_value()) << r.error().mensaje;

  // the host's password changed: the refusal asks for it and the entry goes
  Host otro("cambiada");
  o.llamar = otro.llamar();
  auto mal = vi::abrir_sesion_visor(s, {std::string(ID), "", 3, true, false}, Paginas{}.canales(), o);
  ASSERT_FALSE(mal.has_value());
  EXPECT_EQ(mal.error(), (vi::ErrorSesionVisor{"La clave no es la de ese equipo.", false, true, false}));
  EXPECT_FALSE(s.llavero.contains(entrada));
  vi::RanuraVisor& ranura = s.ranura;
  EXPECT_EQ(ranura.sesion, nullptr);
}
