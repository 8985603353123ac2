// The host's notices as the helper logs them and sends them to the service, and its
// Ctrl+Alt+Del request.

#include <fmt/format.h>

#include "ayudante/avisos.h"
#include "ayudante/ganchos.h"
#include "comun.h"

namespace prueba {
namespace {

namespace an = nucleo::anfitrion;
namespace ev = nucleo::anfitrion::evento;
using encuentro::cliente::EstadoServidor;
using nucleo::protocolo::MotivoBloqueo;

TEST(Avisos, FormaDelRegistroYPedidoAlServicio) {
  struct Caso {
    an::EventoAnfitrion evento;
    std::string registro;
    std::string pedido;
  };
  const std::vector<Caso> casos = {
      {ev::Conectado{"Ana\tde soporte\r\n", "203.0.113.7:5000"},
       R"(Conectado { visor: "Ana\tde soporte\r\n", direccion: "203.0.113.7:5000" })",
       "AVISO conectado\tAna de soporte  \t203.0.113.7:5000"},
      {ev::Desconectado{"Ana", "El otro equipo cerró la sesión."},
       R"(Desconectado { visor: "Ana", motivo: "El otro equipo cerró la sesión." })",
       "AVISO desconectado\tAna\tEl otro equipo cerró la sesión."},
      {ev::Rechazado{"por internet", "El código no es \"ese\"."},
       R"(Rechazado { direccion: "por internet", motivo: "El código no es \"ese\"." })",
       "AVISO rechazado\tpor internet\tEl código no es \"ese\"."},
      {ev::CodigoNuevo{"654321"}, "CodigoNuevo", "AVISO codigoNuevo\t654321"},
      {ev::Servidor{EstadoServidor::conectando()}, "Servidor(Conectando)", "AVISO servidor\tconectando\t"},
      {ev::Servidor{EstadoServidor::en_linea()}, "Servidor(EnLinea)", "AVISO servidor\tenLinea\t"},
      {ev::Servidor{EstadoServidor::sin_conexion("sin red\x01")}, R"(Servidor(SinConexion("sin red\u{1}")))",
       "AVISO servidor\tsinConexion\tsin red "},
      {ev::Servidor{EstadoServidor::rechazado("ID ocupado")}, R"(Servidor(Rechazado("ID ocupado")))",
       "AVISO servidor\trechazado\tID ocupado"},
      {ev::ArchivoRecibido{"Ana", "a\\b.txt", "/home/ana/Descargas/Brena Tolva/a\\b.txt"},
       R"(ArchivoRecibido { visor: "Ana", nombre: "a\\b.txt", ruta: "/home/ana/Descargas/Brena Tolva/a\\b.txt" })",
       "AVISO archivoRecibido\tAna\ta\\b.txt\t/home/ana/Descargas/Brena Tolva/a\\b.txt"},
      {ev::ArchivoLlevado{"Ana", "informe.pdf"}, R"(ArchivoLlevado { visor: "Ana", nombre: "informe.pdf" })",
       "AVISO archivoLlevado\tAna\tinforme.pdf"},
      {ev::Bloqueo{MotivoBloqueo::Administrador}, "Bloqueo(Administrador)", "AVISO bloqueo\tadministrador"},
      {ev::Bloqueo{MotivoBloqueo::Protegida}, "Bloqueo(Protegida)", "AVISO bloqueo\tprotegida"},
      {ev::Bloqueo{MotivoBloqueo::Ninguno}, "Bloqueo(Ninguno)", "AVISO bloqueo\tninguno"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(ayudante::forma_de_registro(c.evento), c.registro);
    EXPECT_EQ(ayudante::pedido_de_aviso(c.evento), c.pedido);
  }
}

TEST(Avisos, CadaCampoCortadoYLimpio) {
  const std::string e = "é";
  auto veces = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::vector<std::pair<std::string, std::string>> casos = {
      {std::string(301, 'a'), std::string(300, 'a')},
      {std::string(300, 'a'), std::string(300, 'a')},
      // Characters, not bytes.
      {veces(e, 301), veces(e, 300)},
      {std::string(299, 'a') + "\t\n", std::string(299, 'a') + " "},
      // C0, DEL and C1 become spaces; what follows them stays.
      {std::string("a\x01" "b\x1f" "c\x7f" "d") + "\u0085" + "e" + "\u009f" + "\u00a0", "a b c d e \u00a0"},
      {std::string("\0x", 2), " x"},
      {"dos\r\nlíneas", "dos  líneas"},
      // Bytes that are no UTF-8 arrive as the replacement character.
      {"a\xff" "b", "a\uFFFD" "b"},
  };
  for (const auto& [bruto, limpio] : casos) EXPECT_EQ(ayudante::limpiar_parte(bruto), limpio);
}

class Ganchos : public ConRegistro {
 protected:
  fs::path socket() const { return carpeta_ / "run" / "tuberia"; }
  ayudante::Tiempos tiempos() const {
    ayudante::Tiempos t;
    t.espera_ocupada = std::chrono::milliseconds(100);
    t.espera_respuesta = std::chrono::seconds(2);
    return t;
  }
};

TEST_F(Ganchos, CadaAvisoAlRegistroYAlServicioSinElCodigo) {
  ServicioGuion servicio(socket(), [](const std::string&) { return std::string("ok"); });
  const ayudante::Ganchos g(std::nullopt, socket(), tiempos());
  g.avisar_evento(ev::CodigoNuevo{"654321"});
  g.avisar_evento(ev::Conectado{"Ana\tB", "por internet"});
  EXPECT_EQ(servicio.pedidos(), (std::vector<std::string>{"AVISO codigoNuevo\t654321",
                                                           "AVISO conectado\tAna B\tpor internet"}));
  EXPECT_EQ(registro(), (std::vector<std::string>{
                            "anfitrión: CodigoNuevo",
                            R"(anfitrión: Conectado { visor: "Ana\tB", direccion: "por internet" })"}));
}

TEST_F(Ganchos, CtrlAltSuprSoloConUnOkDelServicio) {
  const std::vector<std::pair<std::optional<std::string>, bool>> casos = {
      {"ok", true}, {" ok\n", true}, {"OK", false}, {"no", false}, {"desconocido", false}, {std::nullopt, false},
  };
  ServicioGuion servicio(socket(), [&casos, n = std::size_t{0}](const std::string&) mutable {
    return casos[n++].first;
  });
  const ayudante::Ganchos g(std::nullopt, socket(), tiempos());
  for (std::size_t i = 0; i < casos.size(); ++i) EXPECT_EQ(g.pedir_sas(), casos[i].second) << i;
  EXPECT_EQ(servicio.pedidos(), std::vector<std::string>(casos.size(), "SAS"));
  EXPECT_EQ(registro(), std::vector<std::string>(casos.size(), "anfitrión: el visor pidió Ctrl+Alt+Supr"));

  // Without a service: no.
  const ayudante::Ganchos sin(std::nullopt, carpeta_ / "otro" / "tuberia", tiempos());
  EXPECT_FALSE(sin.pedir_sas());
}

}  // namespace
}  // namespace prueba
