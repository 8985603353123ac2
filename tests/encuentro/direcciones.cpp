#include <gtest/gtest.h>

#include "encuentro/cliente/peticiones.h"

namespace encuentro::cliente {
namespace {

TEST(UrlDeServidor, Tabla) {
  const std::pair<std::string, std::string> casos[] = {
      {"servidor.example", "wss://servidor.example/"},
      {"servidor.example:9000", "ws://servidor.example:9000/"},
      {"servidor.example:70000", "wss://servidor.example:70000/"},
      {"servidor.example:", "wss://servidor.example:/"},
      {"servidor.example:+", "wss://servidor.example:+/"},
      {"servidor.example:9a", "wss://servidor.example:9a/"},
      {"servidor.example:+80", "ws://servidor.example:80/"},
      {"servidor.example:+0080", "ws://servidor.example:80/"},
      {"servidor.example:0080", "ws://servidor.example:0080/"},
      {"192.0.2.7", "ws://192.0.2.7:47801/"},
      {"192.0.2.7:5000", "ws://192.0.2.7:5000/"},
      {"localhost", "ws://localhost:47801/"},
      {"localhost:1", "ws://localhost:1/"},
      {"LOCALHOST", "wss://LOCALHOST/"},
      {"[::1]:47801", "ws://[::1]:47801/"},
      {"::1", "ws://::1/"},
      {"  wss://servidor.example/ruta//  ", "wss://servidor.example/ruta/"},
      {"\u00a0ws://10.0.0.1:1234\u3000", "ws://10.0.0.1:1234/"},
      {"WSS://servidor.example", "wss://WSS://servidor.example/"},
      {"servidor.example///", "wss://servidor.example/"},
  };
  for (const auto& [texto, url] : casos) EXPECT_EQ(url_de_servidor(texto), url) << texto;
}

TEST(ServidorRemoto, SoloLoopbackEsLocal) {
  for (const char* local : {"localhost", "127.0.0.1", "127.1.2.3:5000", "[::1]:47801",
                            "ws://127.0.0.1:9/", "ws://[::1]:9/ruta", " localhost:80 "})
    EXPECT_FALSE(servidor_remoto(local)) << local;
  for (const char* remoto : {"servidor.example", "servidor.example:9000", "192.0.2.7",
                             "128.0.0.1", "wss://localhost.example/", "[::2]:47801"})
    EXPECT_TRUE(servidor_remoto(remoto)) << remoto;
}

TEST(JuzgarRespuesta, Tabla) {
  using T = ErrorEncuentro::Tipo;
  struct Caso {
    std::string linea;
    std::optional<T> error;  // none: success
    std::string texto;
  };
  const Caso casos[] = {
      {"OK", std::nullopt, ""},
      {"OK y más", std::nullopt, ""},
      {"OK ", std::nullopt, ""},
      {"OKAY", T::Protocolo, "OKAY"},
      {"ok", T::Protocolo, "ok"},
      {"", T::Protocolo, ""},
      {"ERROR ", T::Rechazado, ""},
      {"ERROR Equipo bloqueado", T::Rechazado, "Equipo bloqueado"},
      {"ERROR", T::Protocolo, "ERROR"},
      {"CUENTA ", T::Cuenta, ""},
      {"CUENTA Turno cerrado", T::Cuenta, "Turno cerrado"},
      {"CUENTA", T::Protocolo, "CUENTA"},
      {"CUENTAS x", T::Protocolo, "CUENTAS x"},
  };
  for (const auto& c : casos) {
    auto r = juzgar_respuesta(c.linea, "OK");
    if (!c.error) {
      EXPECT_TRUE(r) << c.linea;
      continue;
    }
    ASSERT_FALSE(r) << c.linea;
    EXPECT_EQ(r.error().tipo, *c.error) << c.linea;
    EXPECT_EQ(r.error().texto, c.texto) << c.linea;
  }
  EXPECT_TRUE(juzgar_respuesta("UNIDOS DIRECTO", "UNIDOS"));
  EXPECT_FALSE(juzgar_respuesta("UNIDOSX", "UNIDOS"));
}

TEST(LeerIdsEnLinea, SaltaLoIlegible) {
  EXPECT_EQ(leer_ids_en_linea(""), std::vector<IdEquipo>{});
  EXPECT_EQ(leer_ids_en_linea("123456789,,12a,+222222222,+,-5, 333333333,18446744073709551616,7"),
            (std::vector<IdEquipo>{123456789, 222222222, 7}));
  EXPECT_EQ(leer_ids_en_linea("18446744073709551615"),
            (std::vector<IdEquipo>{18446744073709551615ull}));
}

}  // namespace
}  // namespace encuentro::cliente
