#include <gtest/gtest.h>

#include "encuentro/cliente/registro.h"

namespace encuentro::cliente {
namespace {

TEST(LeerLlamada, Tabla) {
  using L = std::optional<Llamada>;
  struct Caso {
    std::string linea;
    L llamada;
  };
  const Caso casos[] = {
      {"LLAMADA 17", Llamada{17, false, std::nullopt}},
      {"LLAMADA 17 desatendido", Llamada{17, true, std::nullopt}},
      {"LLAMADA 17 desatendido 5y3f", Llamada{17, true, "5y3f"}},
      {"LLAMADA +17", Llamada{17, false, std::nullopt}},
      {"LLAMADA 17 desatendido ", Llamada{17, true, ""}},
      {"LLAMADA 18446744073709551615", Llamada{18446744073709551615ull, false, std::nullopt}},
      {"LLAMADA  17", std::nullopt},
      {"LLAMADA 17 otra", std::nullopt},
      {"LLAMADA 17 desatendido a b", std::nullopt},
      {"LLAMADA 123456789012345678901", std::nullopt},
      {"LLAMADA 18446744073709551616", std::nullopt},
      {"LLAMADA17", std::nullopt},
      {"LLAMADA +", std::nullopt},
      {"LLAMADA -17", std::nullopt},
      {"LLAMADA ", std::nullopt},
      {"LLAMADA 17 ", std::nullopt},
      {"llamada 17", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(leer_llamada(c.linea), c.llamada) << c.linea;
}

TEST(SiguienteEspera, DoblaHastaElTopeYVuelveTrasUnaLineaPerdida) {
  const Tiempos t;
  using std::chrono::seconds;
  Tiempos::ms espera = t.espera_inicial;
  std::vector<long> vistas;
  for (int i = 0; i < 7; ++i) {
    espera = siguiente_espera(espera, Desenlace::Fallo, t);
    vistas.push_back(std::chrono::duration_cast<seconds>(espera).count());
  }
  EXPECT_EQ(vistas, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(siguiente_espera(seconds(2), Desenlace::Rechazo, t), seconds(30));
  EXPECT_EQ(siguiente_espera(seconds(30), Desenlace::Fallo, t), seconds(30));
  EXPECT_EQ(siguiente_espera(seconds(16), Desenlace::Perdida, t), seconds(1));
}

TEST(InformeEstado, SoloLosCambios) {
  std::vector<EstadoServidor> vistos;
  InformeEstado informe([&](const EstadoServidor& e) { vistos.push_back(e); });
  informe.poner_estado_servidor(EstadoServidor::conectando());
  informe.poner_estado_servidor(EstadoServidor::sin_conexion("a"));
  informe.poner_estado_servidor(EstadoServidor::sin_conexion("a"));
  informe.poner_estado_servidor(EstadoServidor::sin_conexion("b"));
  informe.poner_estado_servidor(EstadoServidor::rechazado("b"));
  informe.poner_estado_servidor(EstadoServidor::rechazado("b"));
  EXPECT_EQ(vistos, (std::vector<EstadoServidor>{
                        EstadoServidor::conectando(), EstadoServidor::sin_conexion("a"),
                        EstadoServidor::sin_conexion("b"), EstadoServidor::rechazado("b")}));
}

}  // namespace
}  // namespace encuentro::cliente
