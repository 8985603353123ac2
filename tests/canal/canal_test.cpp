// The framed channel over real loopback sockets: frame limits, classes, counters, nonces,
// sealing rules and both ends of the handshake. The far end is either a raw socket that
// writes and reads frames byte by byte, or another Canal in a second thread.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "nucleo/canal.h"
#include "plataforma/hilos.h"
#include "tests/canal/hex.h"
#include "tests/fixtures/red.h"

namespace {

using namespace nucleo;
using namespace nucleo::protocolo;
using canal::Canal;
using canal::Llaves;
using canal::Papel;
using prueba_canal::a_hex;
using prueba_canal::de_hex;

// The keys python3-spake2 and our HKDF give for the fixed SPAKE2 vectors.
Llaves llaves_fijas() {
  const auto va = de_hex("f3ebc57b07b11e21f82a9c0ff4e3c0b9f54f93760401f86f068423025e379621");
  const auto av = de_hex("402013c4f9c18db3601d6384fd07289c0b39cc8e1bb5d51570f2d2b02b90d95f");
  return {secreto::Llave(std::span<const std::uint8_t, 32>(va.data(), 32)),
          secreto::Llave(std::span<const std::uint8_t, 32>(av.data(), 32))};
}

// Frames sealed by python-cryptography's ChaCha20Poly1305 with the viewer-to-host key:
// Hola{"equipo", 3, 2, 11} at counter 0 and Adios at counter 1.
constexpr std::string_view HOLA_SELLADO_0 =
    "0000001d011d78e6c470c9fd5058ec698eaddce86dffc8168ddbbaeaecf5a84d5f";
constexpr std::string_view ADIOS_SELLADO_1 = "0000001201d154ebfbe2ee55d08c74e56851679d6842";
const Hola HOLA{"equipo", 3, 2, 11};

void escribir(int fd, const Bytes& b) {
  std::size_t hecho = 0;
  while (hecho < b.size()) {
    ssize_t n = ::send(fd, b.data() + hecho, b.size() - hecho, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    hecho += static_cast<std::size_t>(n);
  }
}

Bytes leer(int fd, std::size_t largo) {
  Bytes b(largo);
  std::size_t hecho = 0;
  while (hecho < largo) {
    ssize_t n = ::recv(fd, b.data() + hecho, largo - hecho, 0);
    if (n <= 0) break;
    hecho += static_cast<std::size_t>(n);
  }
  b.resize(hecho);
  return b;
}

Bytes trama(std::uint8_t clase, Bytes payload) {
  return canal::codificar_trama({clase, std::move(payload)});
}

Bytes plano(const Mensaje& m) { return trama(canal::CLASE_PLANA, *codificar_mensaje(m)); }

Bytes con_largo(std::uint32_t largo, std::uint8_t clase) {
  return {static_cast<std::uint8_t>(largo >> 24), static_cast<std::uint8_t>(largo >> 16),
          static_cast<std::uint8_t>(largo >> 8), static_cast<std::uint8_t>(largo), clase};
}

// A Canal on one end of a loopback pair; the other end stays raw.
struct Banco {
  std::pair<fixtures::Fd, fixtures::Fd> par = fixtures::par_tcp();
  Canal canal = std::move(*canal::crear_canal(par.second.get()));
  int crudo() const { return par.first.get(); }
};

ErrorNucleo fallo(Resultado<Mensaje> r) {
  EXPECT_FALSE(r.has_value());
  return r ? ErrorNucleo::protocolo("llegó un mensaje") : r.error();
}

TEST(Trama, LargosFueraDeLimite) {
  for (std::uint32_t largo : {0u, 1u, 16777217u, 0xFFFFFFFFu}) {
    Banco b;
    escribir(b.crudo(), con_largo(largo, 0));
    EXPECT_EQ(fallo(canal::recibir_mensaje(b.canal.lector)),
              ErrorNucleo::protocolo("largo imposible: " + std::to_string(largo)));
  }
}

TEST(Trama, ElLargoMaximoSeAcepta) {
  Banco b;
  constexpr std::size_t datos = canal::LARGO_MAXIMO - 2;  // tag + jpeg fill the payload
  Bytes t = con_largo(canal::LARGO_MAXIMO, 0);
  t.push_back(4);
  t.resize(t.size() + datos, 0xA5);
  std::thread h = plataforma::lanzar_hilo("tolva-prueba", [&] { escribir(b.crudo(), t); });
  auto m = canal::recibir_mensaje(b.canal.lector);
  h.join();
  ASSERT_TRUE(m.has_value()) << m.error().mostrar();
  const auto& jpeg = std::get<Cuadro>(*m).jpeg;
  EXPECT_EQ(jpeg.size(), datos);
  EXPECT_EQ(jpeg.back(), 0xA5);
}

TEST(Trama, LaClaseSeJuzgaTrasLeerLaTramaEntera) {
  Banco b;
  Bytes t = con_largo(4, 2);
  t.insert(t.end(), {9, 9, 9});
  const Bytes siguiente = plano(Adios{});
  t.insert(t.end(), siguiente.begin(), siguiente.end());
  escribir(b.crudo(), t);
  EXPECT_EQ(fallo(canal::recibir_mensaje(b.canal.lector)),
            ErrorNucleo::protocolo("clase de mensaje desconocida: 2"));
  auto m = canal::recibir_mensaje(b.canal.lector);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Mensaje(Adios{}));
}

TEST(Trama, SinSellarTodoVaPlanoYUnSelladoNoSeAcepta) {
  Banco b;
  ASSERT_TRUE(canal::enviar_mensaje(b.canal.escritor, HOLA));
  EXPECT_EQ(leer(b.crudo(), plano(HOLA).size()), plano(HOLA));

  escribir(b.crudo(), plano(Portapapeles{"texto"}));
  auto m = canal::recibir_mensaje(b.canal.lector);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Mensaje(Portapapeles{"texto"}));

  escribir(b.crudo(), de_hex(HOLA_SELLADO_0));
  EXPECT_EQ(fallo(canal::recibir_mensaje(b.canal.lector)),
            ErrorNucleo::protocolo("mensaje sellado antes del apretón"));
}

TEST(Sellado, LasTramasSelladasSonLasDeOtraImplementacion) {
  Banco b;
  canal::sellar(b.canal, llaves_fijas(), Papel::Visor);
  ASSERT_TRUE(canal::enviar_mensaje(b.canal.escritor, HOLA));
  ASSERT_TRUE(canal::enviar_mensaje(b.canal.escritor, Adios{}));
  EXPECT_EQ(a_hex(leer(b.crudo(), 33)), HOLA_SELLADO_0);  // nonce of twelve zero bytes
  EXPECT_EQ(a_hex(leer(b.crudo(), 22)), ADIOS_SELLADO_1);
  EXPECT_EQ(b.canal.escritor.contador(), 2u);

  // A refusal always goes plain and leaves the counter alone.
  ASSERT_TRUE(canal::enviar_mensaje(b.canal.escritor, Rechazo{"no"}));
  EXPECT_EQ(leer(b.crudo(), plano(Rechazo{"no"}).size()), plano(Rechazo{"no"}));
  EXPECT_EQ(b.canal.escritor.contador(), 2u);
}

TEST(Sellado, ElLectorAbreLasTramasDeOtraImplementacion) {
  Banco b;
  canal::sellar(b.canal, llaves_fijas(), Papel::Anfitrion);
  Bytes t = de_hex(HOLA_SELLADO_0);
  const Bytes adios = de_hex(ADIOS_SELLADO_1);
  t.insert(t.end(), adios.begin(), adios.end());
  escribir(b.crudo(), t);
  auto hola = canal::recibir_mensaje(b.canal.lector);
  auto fin = canal::recibir_mensaje(b.canal.lector);
  ASSERT_TRUE(hola && fin);
  EXPECT_EQ(*hola, Mensaje(HOLA));
  EXPECT_EQ(*fin, Mensaje(Adios{}));
  EXPECT_EQ(b.canal.lector.contador(), 2u);
}

TEST(Sellado, ReglasDelLectorSellado) {
  Banco b;
  canal::sellar(b.canal, llaves_fijas(), Papel::Anfitrion);
  auto& lector = b.canal.lector;

  // Too short to hold a tag: refused, and the counter still moves on.
  escribir(b.crudo(), trama(canal::CLASE_SELLADA, Bytes(15, 0)));
  EXPECT_EQ(fallo(canal::recibir_mensaje(lector)), ErrorNucleo::llave_distinta());
  EXPECT_EQ(lector.contador(), 1u);

  // The first frame is valid only at counter 0, which is spent now.
  escribir(b.crudo(), de_hex(HOLA_SELLADO_0));
  EXPECT_EQ(fallo(canal::recibir_mensaje(lector)), ErrorNucleo::llave_distinta());
  EXPECT_EQ(lector.contador(), 2u);

  escribir(b.crudo(), plano(Rechazo{"Ese equipo no quiere."}));
  auto r = canal::recibir_mensaje(lector);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Mensaje(Rechazo{"Ese equipo no quiere."}));
  EXPECT_EQ(lector.contador(), 2u);

  escribir(b.crudo(), plano(HOLA));
  EXPECT_EQ(fallo(canal::recibir_mensaje(lector)), ErrorNucleo::protocolo("mensaje sin sellar"));

  escribir(b.crudo(), trama(canal::CLASE_PLANA, {0}));
  EXPECT_EQ(fallo(canal::recibir_mensaje(lector)), ErrorNucleo::protocolo("tipo desconocido: 0"));
}

TEST(Sellado, AbrirSelladoAvanzaElContadorSiempre) {
  const Llaves ll = llaves_fijas();
  std::uint64_t contador = 0;
  Bytes hola = de_hex(HOLA_SELLADO_0);
  hola.erase(hola.begin(), hola.begin() + 5);
  Bytes roto = hola;
  roto.back() ^= 1;
  EXPECT_FALSE(canal::abrir_sellado(ll.visor_a_anfitrion, contador, roto).has_value());
  EXPECT_EQ(contador, 1u);
  contador = 0;
  auto abierto = canal::abrir_sellado(ll.visor_a_anfitrion, contador, hola);
  ASSERT_TRUE(abierto.has_value());
  EXPECT_EQ(*abierto, *codificar_mensaje(HOLA));
  EXPECT_EQ(contador, 1u);
  EXPECT_EQ(a_hex(canal::nonce_de(0x0102030405060708)), "000000000102030405060708");
}

TEST(Canal, FinDeLaConexionEsperaAgotadaYApagado) {
  EXPECT_EQ(canal::crear_canal(-1).error().tipo, ErrorNucleo::Tipo::Red);
  {
    Banco b;
    b.par.first = fixtures::Fd();
    EXPECT_EQ(fallo(canal::recibir_mensaje(b.canal.lector)).tipo, ErrorNucleo::Tipo::Red);
  }
  {
    Banco b;
    ASSERT_TRUE(b.canal.lector.poner_espera(std::chrono::milliseconds(20)));
    const auto e = fallo(canal::recibir_mensaje(b.canal.lector));
    EXPECT_EQ(e, ErrorNucleo::red("se agotó el tiempo de espera"));
    EXPECT_EQ(e.codigo, std::errc::timed_out);  // the kind a caller picks its text by
    ASSERT_TRUE(canal::poner_espera_lectura(b.par.second.get(), std::nullopt));
  }
  {
    // The other side resets: the read says so, and so does every write after it (which the
    // system reports as a broken pipe).
    Banco b;
    const linger sin_espera{1, 0};
    ASSERT_EQ(::setsockopt(b.crudo(), SOL_SOCKET, SO_LINGER, &sin_espera, sizeof sin_espera), 0);
    b.par.first = fixtures::Fd();
    EXPECT_EQ(fallo(canal::recibir_mensaje(b.canal.lector)).codigo, std::errc::connection_reset);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(canal::enviar_mensaje(b.canal.escritor, Adios{}).error().codigo,
                std::errc::connection_reset);
  }
  {
    // Shutting the creator's socket down wakes a reader blocked in another thread.
    Banco b;
    Resultado<Mensaje> r = Adios{};
    std::thread h = plataforma::lanzar_hilo(
        "tolva-prueba", [&] { r = canal::recibir_mensaje(b.canal.lector); });
    canal::apagar(b.par.second.get());
    h.join();
    EXPECT_EQ(fallo(r).tipo, ErrorNucleo::Tipo::Red);
    EXPECT_EQ(canal::enviar_mensaje(b.canal.escritor, Adios{}).error().tipo,
              ErrorNucleo::Tipo::Red);
  }
}

// ---- the handshake between our two ends ----

struct Sesion {
  std::pair<fixtures::Fd, fixtures::Fd> par = fixtures::par_tcp();
  Canal visor = std::move(*canal::crear_canal(par.first.get()));
  Canal anfitrion = std::move(*canal::crear_canal(par.second.get()));

  // Runs both ends at once; gives the host's result, the viewer's in `del_visor`.
  Resultado<void> negociar(std::string_view clave_visor, std::string_view clave_anfitrion) {
    std::thread h = plataforma::lanzar_hilo("tolva-prueba", [&] {
      del_visor = canal::negociar_como_visor(visor, canal::bytes_de(clave_visor));
    });
    auto r = canal::negociar_como_anfitrion(anfitrion, canal::bytes_de(clave_anfitrion));
    h.join();
    return r;
  }
  Resultado<void> del_visor;
};

TEST(Apreton, MismaClaveSellaLosDosSentidos) {
  Sesion s;
  ASSERT_TRUE(s.negociar("042817", "042817"));
  ASSERT_TRUE(s.del_visor);
  EXPECT_TRUE(s.visor.escritor.sellado() && s.visor.lector.sellado());
  EXPECT_TRUE(s.anfitrion.escritor.sellado() && s.anfitrion.lector.sellado());

  // A chunk larger than the read buffer, then small messages behind it, both ways.
  Trozo grande{7, Bytes(3 * canal::BUFER_LECTURA + 123, 0x5A)};
  std::thread h = plataforma::lanzar_hilo("tolva-prueba", [&] {
    ASSERT_TRUE(canal::enviar_mensaje(s.visor.escritor, HOLA));
    ASSERT_TRUE(canal::enviar_mensaje(s.visor.escritor, grande));
    ASSERT_TRUE(canal::enviar_mensaje(s.visor.escritor, Adios{}));
  });
  for (const Mensaje& esperado : {Mensaje(HOLA), Mensaje(grande), Mensaje(Adios{})}) {
    auto m = canal::recibir_mensaje(s.anfitrion.lector);
    ASSERT_TRUE(m.has_value()) << m.error().mostrar();
    EXPECT_TRUE(*m == esperado);
  }
  h.join();
  const Bienvenida bienvenida{"anfitrión", 1920, 1080, codec::H264, 15};
  ASSERT_TRUE(canal::enviar_mensaje(s.anfitrion.escritor, bienvenida));
  auto m = canal::recibir_mensaje(s.visor.lector);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Mensaje(bienvenida));
  EXPECT_EQ(s.visor.lector.contador(), 1u);
  EXPECT_EQ(s.anfitrion.lector.contador(), 3u);
}

TEST(Apreton, ClaveEquivocadaSeVeEnElPrimerSellado) {
  Sesion s;
  ASSERT_TRUE(s.negociar("111111", "222222"));
  ASSERT_TRUE(s.del_visor);
  ASSERT_TRUE(canal::enviar_mensaje(s.visor.escritor, HOLA));
  EXPECT_EQ(fallo(canal::recibir_mensaje(s.anfitrion.lector)), ErrorNucleo::llave_distinta());
  ASSERT_TRUE(canal::enviar_mensaje(s.anfitrion.escritor, Bienvenida{}));
  EXPECT_EQ(fallo(canal::recibir_mensaje(s.visor.lector)), ErrorNucleo::llave_distinta());
}

TEST(Apreton, EtiquetasCambiadasNoAbrenNada) {
  Sesion s;
  const Llaves bien = llaves_fijas();
  const Llaves cambiadas{bien.anfitrion_a_visor, bien.visor_a_anfitrion};
  canal::sellar(s.visor, bien, Papel::Visor);
  canal::sellar(s.anfitrion, cambiadas, Papel::Anfitrion);
  ASSERT_TRUE(canal::enviar_mensaje(s.visor.escritor, HOLA));
  ASSERT_TRUE(canal::enviar_mensaje(s.anfitrion.escritor, Bienvenida{}));
  EXPECT_EQ(fallo(canal::recibir_mensaje(s.anfitrion.lector)), ErrorNucleo::llave_distinta());
  EXPECT_EQ(fallo(canal::recibir_mensaje(s.visor.lector)), ErrorNucleo::llave_distinta());
}

TEST(Apreton, ElAnfitrionRechazaLoQueNoEsUnApretonValido) {
  const Bytes bueno = de_hex("41724f14ba65e3694560f7690659834fdde23f61c7b4f22b145cf1bcd5d442953e");
  struct Caso {
    const char* que;
    Mensaje del_visor;
    ErrorNucleo esperado;
    bool responde;  // the host sends its own Apreton before judging the viewer's
  };
  const Caso casos[] = {
      {"corto", Apreton{4, Bytes(bueno.begin(), bueno.end() - 1)},
       ErrorNucleo::protocolo("apretón inválido"), true},
      {"lado B", [&] { Bytes p = bueno; p[0] = 0x42; return Apreton{4, p}; }(),
       ErrorNucleo::protocolo("apretón inválido"), true},
      {"elemento malo", [&] { Bytes p(33, 0); p[0] = 0x41; p[1] = 1; return Apreton{4, p}; }(),
       ErrorNucleo::protocolo("apretón inválido"), true},
  };
  for (const auto& c : casos) {
    Banco b;
    escribir(b.crudo(), plano(c.del_visor));
    EXPECT_EQ(canal::negociar_como_anfitrion(b.canal, canal::bytes_de("123456")).error(),
              c.esperado)
        << c.que;
    Bytes cabecera = leer(b.crudo(), 5);
    EXPECT_EQ(cabecera, con_largo(1 + 1 + 2 + 2 + 33, 0)) << c.que;
    EXPECT_FALSE(b.canal.lector.sellado());
  }

  {
    Banco b;
    escribir(b.crudo(), plano(Apreton{3, bueno}));
    const std::string texto(canal::TEXTO_VERSIONES_DISTINTAS);
    EXPECT_EQ(canal::negociar_como_anfitrion(b.canal, canal::bytes_de("123456")).error(),
              ErrorNucleo::rechazado(texto));
    EXPECT_EQ(leer(b.crudo(), plano(Rechazo{texto}).size()), plano(Rechazo{texto}));
  }
  {
    Banco b;
    escribir(b.crudo(), plano(HOLA));
    auto r = canal::negociar_como_anfitrion(b.canal, canal::bytes_de("123456"));
    ASSERT_EQ(r.error().tipo, ErrorNucleo::Tipo::Protocolo);
    EXPECT_EQ(r.error().texto.rfind("se esperaba el apretón: Hola", 0), 0u) << r.error().texto;
  }
}

TEST(Apreton, ElVisorEntiendeLaRespuestaDelAnfitrion) {
  const std::string texto(canal::TEXTO_VERSIONES_DISTINTAS);
  const Bytes b_fijo =
      de_hex("4298ef1a9c12c22b01ceb89b9e66fc5d5b4e4321736ff5d84fe6064600e4cc3cf9");
  struct Caso {
    Mensaje del_anfitrion;
    ErrorNucleo esperado;
  };
  const Caso casos[] = {
      {Rechazo{"Hubo varios intentos con una clave equivocada."},
       ErrorNucleo::rechazado("Hubo varios intentos con una clave equivocada.")},
      {Apreton{5, b_fijo}, ErrorNucleo::rechazado(texto)},
      {Apreton{4, Bytes(33, 0x42)}, ErrorNucleo::protocolo("apretón inválido")},
  };
  for (const auto& c : casos) {
    Banco b;
    escribir(b.crudo(), plano(c.del_anfitrion));
    EXPECT_EQ(canal::negociar_como_visor(b.canal, canal::bytes_de("123456")).error(), c.esperado);
    EXPECT_EQ(leer(b.crudo(), 5), con_largo(39, 0));  // the viewer's Apreton went first
  }
  Banco b;
  escribir(b.crudo(), plano(Bienvenida{}));
  auto r = canal::negociar_como_visor(b.canal, canal::bytes_de("123456"));
  EXPECT_EQ(r.error().texto.rfind("se esperaba el apretón: Bienvenida", 0), 0u);
}

}  // namespace
