#include "nucleo/error.h"

#include <gtest/gtest.h>

using nucleo::ErrorNucleo;

TEST(ErrorNucleo, TextosQueSeMuestran) {
  struct Caso {
    ErrorNucleo error;
    const char* texto;
  };
  Caso casos[] = {
      {ErrorNucleo::red("se cerró la conexión"), "error de red: se cerró la conexión"},
      {ErrorNucleo::protocolo("mensaje vacío"), "mensaje inválido: mensaje vacío"},
      {ErrorNucleo::rechazado("Código incorrecto."), "Código incorrecto."},
      {ErrorNucleo::cuenta("Inicia sesión."), "Inicia sesión."},
      {ErrorNucleo::llave_distinta(), "el mensaje no se pudo abrir con la llave de la sesión"},
      {ErrorNucleo::captura("x"), "no se pudo capturar la pantalla: x"},
      {ErrorNucleo::codificacion("y"), "no se pudo comprimir la pantalla: y"},
      {ErrorNucleo::control("z"), "no se pudo controlar este equipo: z"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.error.mostrar(), c.texto);
  auto red = ErrorNucleo::red(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(red.tipo, ErrorNucleo::Tipo::Red);
  EXPECT_TRUE(red.mostrar().starts_with("error de red: Connection reset by peer"));
}
