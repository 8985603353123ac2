// The page records in their exact JSON, the input reader, the notice texts and the session
// error texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "app/pagina.h"
#include "nucleo/error.h"
#include "nucleo/visor.h"
#include "tests/fixtures/red.h"

namespace {

namespace en = app::entrada;
namespace ev = nucleo::anfitrion::evento;
namespace pr = nucleo::protocolo;
using encuentro::cliente::EstadoServidor;

TEST(Entrada, LosEventosQueSeLeen) {
  const std::pair<const char*, app::Entrada> casos[] = {
      {R"({"tipo": "raton", "x": 0.25, "y": 0.75})", en::Raton{0.25f, 0.75f}},
      // Integers are numbers too; members in any order.
      {R"({"x": 1, "y": 0, "tipo": "raton"})", en::Raton{1.0f, 0.0f}},
      {R"({"tipo": "raton", "x": -0.5, "y": 2e-1})", en::Raton{-0.5f, 0.2f}},
      {R"({"tipo": "boton", "boton": 0, "presionado": true})", en::Boton{0, true}},
      {R"({"tipo": "boton", "boton": 255, "presionado": false})", en::Boton{255, false}},
      {R"({"dx": 32767, "dy": -32768, "tipo": "rueda", "otro": "x"})", en::Rueda{32767, -32768}},
      {R"({"tipo": "tecla", "codigo": "KeyA", "presionado": false})", en::Tecla{"KeyA", false}},
      // Members of no use to the variant are ignored, given twice or not.
      {R"({"tipo": "raton", "x": 1, "y": 1, "codigo": 1, "codigo": 2})", en::Raton{1.0f, 1.0f}},
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(app::leer_entrada(texto), esperado) << texto;
}

TEST(Entrada, LosQueSeRechazan) {
  const std::pair<const char*, const char*> casos[] = {
      {"{", "no es JSON"},
      {"[\"raton\", 1, 2]", "objeto"},
      {"\"raton\"", "objeto"},
      {"{}", "falta el campo `tipo`"},
      {R"({"tipo": 5})", "`tipo` tiene que ser texto"},
      {R"({"tipo": "raton", "tipo": "raton", "x": 1, "y": 1})", "repetido `tipo`"},
      {R"({"tipo": "mover", "x": 1, "y": 1})", "desconocido «mover»"},
      {R"({"tipo": "Raton", "x": 1, "y": 1})", "desconocido"},
      {R"({"tipo": "raton", "x": 1})", "falta el campo `y`"},
      {R"({"tipo": "raton", "x": "1", "y": 1})", "`x` tiene que ser un número"},
      {R"({"tipo": "raton", "x": 1, "x": 2, "y": 1})", "repetido `x`"},
      {R"({"tipo": "boton", "boton": 256, "presionado": true})", "`boton` tiene que ser un entero de 0 a 255"},
      {R"({"tipo": "boton", "boton": -1, "presionado": true})", "`boton`"},
      {R"({"tipo": "boton", "boton": 1.0, "presionado": true})", "`boton`"},
      {R"({"tipo": "boton", "boton": 1e0, "presionado": true})", "`boton`"},
      {R"({"tipo": "boton", "boton": true, "presionado": true})", "`boton`"},
      {R"({"tipo": "boton", "boton": 1, "presionado": 1})", "`presionado` tiene que ser true o false"},
      {R"({"tipo": "rueda", "dx": 1.5, "dy": 0})", "`dx` tiene que ser un entero de -32768 a 32767"},
      {R"({"tipo": "rueda", "dx": 0, "dy": 32768})", "`dy`"},
      {R"({"tipo": "rueda", "dx": -32769, "dy": 0})", "`dx`"},
      {R"({"tipo": "tecla", "codigo": "KeyA"})", "falta el campo `presionado`"},
      {R"({"tipo": "tecla", "codigo": 5, "presionado": true})", "`codigo` tiene que ser texto"},
      {R"({"tipo": "tecla", "codigo": "a", "codigo": "b", "presionado": true})", "repetido `codigo`"},
  };
  for (const auto& [texto, error] : casos) {
    const auto r = app::leer_entrada(texto);
    ASSERT_FALSE(r) << texto;
    EXPECT_NE(r.error().find(error), std::string::npos) << texto << " → " << r.error();
  }
}

TEST(Entrada, ElMensajeQueLlegaAlOtroEquipo) {
  EXPECT_EQ(app::mensaje_de_entrada(en::Raton{0.5f, 1.0f}), pr::Mensaje(pr::Raton{0.5f, 1.0f}));
  EXPECT_EQ(app::mensaje_de_entrada(en::Boton{2, true}), pr::Mensaje(pr::Boton{pr::BotonRaton::Derecho, true}));
  EXPECT_EQ(app::mensaje_de_entrada(en::Rueda{-3, 4}), pr::Mensaje(pr::Rueda{-3, 4}));
  EXPECT_EQ(app::mensaje_de_entrada(en::Tecla{"ControlLeft", true}), pr::Mensaje(pr::Tecla{"ControlLeft", true}));
  // A button the host has no name for never leaves.
  EXPECT_EQ(app::mensaje_de_entrada(en::Boton{3, true}), std::nullopt);
}

TEST(EstadoEquipo, ElJsonExacto) {
  app::EstadoEquipo personal;
  personal.nombre = "pc-ana";
  personal.id = "123 456 789";
  personal.direcciones = {"10.0.0.2", "192.168.0.9"};
  personal.codigo = "012345";
  personal.servidor = " tolva.tesvar.com ";
  personal.compartiendo = true;
  personal.cuenta = app::Cuenta{"ana@ejemplo.com"};
  personal.con_cuentas = true;
  personal.al_iniciar = true;

  app::EstadoEquipo empresa;
  empresa.nombre = "Caja \"1\"";
  empresa.id = "987 654 321";
  empresa.codigo = "999999";
  empresa.por_servicio = true;
  empresa.siempre = true;
  empresa.desatendido = true;
  empresa.empresa = app::Empresa{"Soporte Ñ", std::nullopt};
  empresa.tecnico = app::Tecnico{"tec@empresa", "", "Soporte Ñ", 0};
  empresa.administrador = true;
  empresa.compartir_al_abrir = true;

  app::EstadoEquipo con_grupo = empresa;
  con_grupo.empresa->grupo = "Norte";
  con_grupo.tecnico = app::Tecnico{"t@e", "admin", "E", 1700000000};

  const std::pair<app::EstadoEquipo, std::string> casos[] = {
      {personal,
       R"({"nombre":"pc-ana","id":"123 456 789","direcciones":["10.0.0.2","192.168.0.9"],"puerto":47800,)"
       R"("codigo":"012345","servidor":" tolva.tesvar.com ","compartiendo":true,"porServicio":false,)"
       R"("siempre":false,"sistema":"windows","cuenta":{"correo":"ana@ejemplo.com"},"conCuentas":true,)"
       R"("desatendido":false,"empresa":null,"tecnico":null,"alIniciar":true,"administrador":false,)"
       R"("compartirAlAbrir":false})"},
      {empresa,
       R"({"nombre":"Caja \"1\"","id":"987 654 321","direcciones":[],"puerto":47800,"codigo":"999999",)"
       R"("servidor":"","compartiendo":false,"porServicio":true,"siempre":true,"sistema":"windows",)"
       R"("cuenta":null,"conCuentas":false,"desatendido":true,"empresa":{"nombre":"Soporte Ñ","grupo":null},)"
       R"("tecnico":{"correo":"tec@empresa","rol":"","empresa":"Soporte Ñ","vence":0},"alIniciar":false,)"
       R"("administrador":true,"compartirAlAbrir":true})"},
      {con_grupo,
       R"({"nombre":"Caja \"1\"","id":"987 654 321","direcciones":[],"puerto":47800,"codigo":"999999",)"
       R"("servidor":"","compartiendo":false,"porServicio":true,"siempre":true,"sistema":"windows",)"
       R"("cuenta":null,"conCuentas":false,"desatendido":true,"empresa":{"nombre":"Soporte Ñ","grupo":"Norte"},)"
       R"("tecnico":{"correo":"t@e","rol":"admin","empresa":"E","vence":1700000000},"alIniciar":false,)"
       R"("administrador":true,"compartirAlAbrir":true})"},
  };
  for (const auto& [e, json] : casos) EXPECT_EQ(app::escribir_estado_equipo(e), json);
  EXPECT_EQ(app::escribir_cuenta(app::Cuenta{"a@b"}), R"({"correo":"a@b"})");
}

TEST(ResumenServicio, ElJsonExacto) {
  EXPECT_EQ(app::escribir_resumen_servicio(std::nullopt), "null");
  EXPECT_EQ(app::escribir_resumen_servicio(app::ResumenServicio{"123456", "Ana", "sinConexion", "sin red"}),
            R"({"codigo":"123456","visor":"Ana","servidor":"sinConexion","detalle":"sin red"})");
  EXPECT_EQ(app::escribir_resumen_servicio(app::ResumenServicio{"123456", std::nullopt, std::nullopt, ""}),
            R"({"codigo":"123456","visor":null,"servidor":null,"detalle":""})");
}

TEST(Avisos, LaFormaDeCadaAvisoEnLaPagina) {
  const std::pair<nucleo::anfitrion::EventoAnfitrion, std::string> casos[] = {
      {ev::Conectado{"Ana", "192.168.0.5:50000, sin código"},
       R"({"tipo":"conectado","visor":"Ana","direccion":"192.168.0.5:50000, sin código"})"},
      {ev::Desconectado{"Ana", "El otro equipo cerró la sesión."},
       R"({"tipo":"desconectado","visor":"Ana","motivo":"El otro equipo cerró la sesión."})"},
      {ev::Rechazado{"por internet", "El código no es el que muestra ese equipo."},
       R"({"tipo":"rechazado","direccion":"por internet","motivo":"El código no es el que muestra ese equipo."})"},
      {ev::CodigoNuevo{"004711"}, R"({"tipo":"codigoNuevo","codigo":"004711"})"},
      {ev::Servidor{EstadoServidor::conectando()}, R"({"tipo":"servidor","estado":"conectando","detalle":""})"},
      {ev::Servidor{EstadoServidor::en_linea()}, R"({"tipo":"servidor","estado":"enLinea","detalle":""})"},
      {ev::Servidor{EstadoServidor::sin_conexion("sin red")},
       R"({"tipo":"servidor","estado":"sinConexion","detalle":"sin red"})"},
      {ev::Servidor{EstadoServidor::rechazado("ID ocupado")},
       R"({"tipo":"servidor","estado":"rechazado","detalle":"ID ocupado"})"},
      // A saved path that is not UTF-8 is shown with U+FFFD in its place.
      {ev::ArchivoRecibido{"Ana", "a.txt", "/home/ana/Descargas/Brena Tolva/\xff.txt"},
       "{\"tipo\":\"archivoRecibido\",\"visor\":\"Ana\",\"nombre\":\"a.txt\",\"ruta\":\"/home/ana/Descargas/Brena "
       "Tolva/\xEF\xBF\xBD.txt\"}"},
      {ev::ArchivoLlevado{"Ana", ""}, R"({"tipo":"archivoLlevado","visor":"Ana","nombre":""})"},
      {ev::Bloqueo{pr::MotivoBloqueo::Ninguno}, R"({"tipo":"bloqueo","motivo":"ninguno"})"},
      {ev::Bloqueo{pr::MotivoBloqueo::Administrador}, R"({"tipo":"bloqueo","motivo":"administrador"})"},
      {ev::Bloqueo{pr::MotivoBloqueo::Protegida}, R"({"tipo":"bloqueo","motivo":"protegida"})"},
  };
  for (const auto& [e, json] : casos) EXPECT_EQ(app::escribir_aviso(e), json);
}

TEST(Avisos, SoloLosCuatroEstadosDelServidor) {
  for (std::string t : {"conectando", "enLinea", "sinConexion", "rechazado"}) {
    const auto v = app::validar_estado_servidor(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(*v, t);
    // The answer is the fixed name, not a view into the text it was given.
    t.assign(t.size(), 'x');
    EXPECT_NE(*v, t);
  }
  for (const char* t : {"EnLinea", "enLinea ", " enLinea", "", "conectado", "enlinea", "rechazado\n"}) {
    EXPECT_EQ(app::validar_estado_servidor(t), std::nullopt) << "«" << t << "»";
  }
}

nucleo::ErrorNucleo de_sistema(int numero) {
  return nucleo::ErrorNucleo::red(std::error_code(numero, std::system_category()));
}

TEST(DescribirError, PorLaClaseDelErrorDeRed) {
  const std::string rechazo = "Ese equipo no está compartiendo, o su firewall no deja entrar.";
  const std::string corte = "El otro equipo cortó la conexión.";
  const std::string mudo = "Ese equipo no responde. Revisa la dirección y que estén en la misma red.";
  const std::string puerto = "Otro programa está usando el puerto 47800. Ciérralo y vuelve a intentar.";
  const std::pair<nucleo::ErrorNucleo, std::string> casos[] = {
      {de_sistema(ECONNREFUSED), rechazo},
      {de_sistema(ECONNRESET), corte},
      {de_sistema(EPIPE), corte},
      {nucleo::ErrorNucleo::red(std::string("el otro equipo cerró la conexión")), corte},
      {de_sistema(EHOSTUNREACH), mudo},
      {de_sistema(ENETUNREACH), mudo},
      {de_sistema(ETIMEDOUT), mudo},
      {de_sistema(EADDRINUSE), puerto},
      {de_sistema(ENOENT), "error de red: No such file or directory (os error 2)"},
      {nucleo::ErrorNucleo::rechazado("La sesión ya terminó."), "La sesión ya terminó."},
      {nucleo::ErrorNucleo::rechazado("Ese equipo tiene una versión de Brena Tolva sin archivos: hay que actualizarlo."),
       "Ese equipo tiene una versión de Brena Tolva sin archivos: hay que actualizarlo."},
      {nucleo::ErrorNucleo::protocolo("corto"), "mensaje inválido: corto"},
  };
  for (const auto& [e, t] : casos) EXPECT_EQ(nucleo::visor::describir_error(e), t) << e.mostrar();
}

TEST(DescribirError, ConLosErroresQueDaElSistema) {
  // A connect to a loopback port nobody listens on.
  auto escucha = fixtures::escuchar_loopback();
  const std::uint16_t libre = escucha.puerto;
  escucha.fd = {};
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(libre);
  ASSERT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(nucleo::visor::describir_error(nucleo::error_de_sistema()),
            "Ese equipo no está compartiendo, o su firewall no deja entrar.");
  ::close(s);

  // A listener on a port that is taken: the text names 47800 whatever the port was.
  const auto ocupada = fixtures::escuchar_loopback();
  const int otro = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = htons(ocupada.puerto);
  ASSERT_NE(::bind(otro, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(nucleo::visor::describir_error(nucleo::error_de_sistema()),
            "Otro programa está usando el puerto 47800. Ciérralo y vuelve a intentar.");
  ::close(otro);
}

}  // namespace
