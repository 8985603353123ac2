// The credential store against a real Secret Service (gnome-keyring on a private bus).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "app/cuenta.h"
#include "app/llavero.h"
#include "tests/fixtures/secretos.h"

namespace {

using app::Llavero;

class LlaveroReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures::SecretServicePrueba::del_proceso(); }
  // A name of its own per test, so a run of the whole program leaves no entry to the next.
  std::string nombre(std::string_view n) const {
    return fmt::format("{}:{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), n);
  }
  Llavero& llavero = Llavero::del_proceso();
};

TEST_F(LlaveroReal, GuardaLeeYBorraUnValorExacto) {
  // Non-ASCII, a control character and an embedded NUL come back byte for byte.
  const std::string valor = std::string("contraseña ñandú €\t\x01", 24) + std::string(1, '\0') + "fin";
  const auto n = nombre("clave");
  ASSERT_TRUE(llavero.guardar(n, valor)) << "guardar";
  EXPECT_EQ(llavero.leer(n), valor);
  // A second process of the app finds it too: a new connection to the store.
  Llavero otro;
  EXPECT_EQ(otro.leer(n), valor);
  llavero.borrar(n);
  EXPECT_EQ(llavero.leer(n), std::nullopt);
  EXPECT_EQ(otro.leer(n), std::nullopt);
}

TEST_F(LlaveroReal, UnaEntradaQueNoEstaNoDaNadaYBorrarlaNoFalla) {
  EXPECT_EQ(llavero.leer(nombre("nunca")), std::nullopt);
  llavero.borrar(nombre("nunca"));
  EXPECT_EQ(llavero.leer(nombre("nunca")), std::nullopt);
}

TEST_F(LlaveroReal, LaSegundaEscrituraReemplazaALaPrimera) {
  const auto n = nombre("x");
  ASSERT_TRUE(llavero.guardar(n, "primera"));
  ASSERT_TRUE(llavero.guardar(n, "segunda"));
  EXPECT_EQ(llavero.leer(n), "segunda");
  llavero.borrar(n);
  // One delete leaves nothing: the write replaced the entry instead of adding one.
  EXPECT_EQ(llavero.leer(n), std::nullopt);
}

TEST_F(LlaveroReal, LasEntradasDeCuentaVanPorServidorYLasDemasNo) {
  const auto base_a = app::base_api("wss://uno.ejemplo/");
  const auto base_b = app::base_api("wss://dos.ejemplo/");
  ASSERT_EQ(base_a, "https://uno.ejemplo/api");
  ASSERT_TRUE(llavero.guardar(*base_a, "credencial-uno"));
  ASSERT_TRUE(app::guardar_secreto(llavero, *base_a, "a1b2"));
  ASSERT_TRUE(llavero.guardar(app::entrada_equipo(*base_a), "equipo-uno"));
  ASSERT_TRUE(llavero.guardar("clave-123456789", "recordada"));
  // Another server sees none of the first one's entries; the first one's stay.
  EXPECT_EQ(llavero.leer(*base_b), std::nullopt);
  EXPECT_EQ(app::leer_secreto(llavero, *base_b), std::nullopt);
  EXPECT_EQ(app::leer_credencial_equipo(llavero, *base_b), std::nullopt);
  EXPECT_EQ(llavero.leer(*base_a), "credencial-uno");
  EXPECT_EQ(app::leer_secreto(llavero, *base_a), "a1b2");
  EXPECT_EQ(app::leer_credencial_equipo(llavero, *base_a), "equipo-uno");
  // The remembered password goes by the plain decimal ID.
  EXPECT_EQ(app::clave_recordada(llavero, 123456789), "recordada");
  app::borrar_secreto(llavero, *base_a);
  app::borrar_credencial_equipo(llavero, *base_a);
  llavero.borrar(*base_a);
  llavero.borrar("clave-123456789");
  EXPECT_EQ(app::leer_secreto(llavero, *base_a), std::nullopt);
  EXPECT_EQ(app::leer_credencial_equipo(llavero, *base_a), std::nullopt);
}

// No Secret Service answers: a session bus that is not there. The store's connection to the
// bus is per process, so this runs in a process of its own.
TEST(LlaveroSinServicio, DaSusTextosYNoGuardaNada) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolva-sin-bus", 1);
        Llavero l;
        const auto r = l.guardar("desatendido", "x");
        std::fprintf(stderr, "guardar: %s\n", r ? "bien" : r.error().c_str());
        const bool leido = l.leer("desatendido").has_value();
        l.borrar("desatendido");
        std::exit(!r && !leido ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "guardar: No se pudo abrir el llavero del sistema\\.");
}

// The store answers but refuses: its collections are locked (and no prompt can show here).
// Locking cannot be undone without a prompt, so the child process gets a keyring of its own.
TEST(LlaveroCerrado, LaNegativaDelServicioLlegaConSuTexto) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixtures::SecretServicePrueba::del_proceso();
        Llavero l;
        const bool antes = l.guardar("guardada", "vieja").has_value();
        GError* e = nullptr;
        SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &e);
        GList* colecciones = secret_service_get_collections(s);
        const int cerradas = secret_service_lock_sync(s, colecciones, nullptr, nullptr, &e);
        g_list_free_full(colecciones, g_object_unref);
        g_object_unref(s);
        const auto r = l.guardar("desatendido", "x");
        std::fprintf(stderr, "guardar: %s\n", r ? "bien" : r.error().c_str());
        std::exit(antes && cerradas > 0 && !r ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "guardar: No se pudo guardar en el llavero del sistema \\(.*locked.*\\)\\.");
}

}  // namespace
