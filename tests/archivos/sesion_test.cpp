// Transfers between a host and a viewer end over a real loopback connection with the real
// message encoding, each end with its own transfer table.
#include <sys/stat.h>

#include "tests/archivos/comun.h"

namespace {

using namespace prueba;

ar::Tiempos cortos() {
  ar::Tiempos t;
  t.confirmacion = std::chrono::milliseconds(200);
  return t;
}

template <typename T>
auto hay(std::size_t n) {
  return [n](const std::vector<pr::Mensaje>& ms) { return contar<T>(ms) >= n; };
}

TEST(Sesion, UnArchivoGrandeLlegaIgualAlAnfitrion) {
  Sesion s;
  auto datos = azar(5 * 1024 * 1024 + 123);
  escribir(s.carpeta_visor / "grande.bin", datos);
  s.subir(1, s.carpeta_visor / "grande.bin", "grande.bin");
  EXPECT_EQ(s.lo_del_visor.fin(1), "ok");
  ASSERT_TRUE(s.lo_del_host.esperar(hay<pr::ArchivoFin>(1)));
  EXPECT_EQ(leer(s.carpeta_host / "grande.bin"), datos);
  EXPECT_EQ(nombres_en(s.carpeta_host.ruta()), std::vector<std::string>{"grande.bin"});
  auto avisos = s.avisos_ahora();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(std::get<ar::ArchivoRecibido>(avisos[0]),
            (ar::ArchivoRecibido{"Ana", "grande.bin", (s.carpeta_host / "grande.bin").string()}));
  auto ms = s.lo_del_host.mensajes();
  EXPECT_EQ(contar<pr::Trozo>(ms), (datos.size() + ar::TAMANO_TROZO - 1) / ar::TAMANO_TROZO);
  EXPECT_EQ(ultimo<pr::ArchivoFin>(ms)->error, "");
}

TEST(Sesion, ElVisorTraeUnArchivoDelAnfitrion) {
  Sesion s;
  auto datos = azar(3 * 1024 * 1024 + 5, 11);
  escribir(s.carpeta_host / "informe.pdf", datos);
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{7, (s.carpeta_host / "informe.pdf").string()}));
  EXPECT_EQ(s.lo_del_visor.fin(7), "ok:" + (s.carpeta_visor / "informe.pdf").string());
  EXPECT_EQ(leer(s.carpeta_visor / "informe.pdf"), datos);
  auto anuncio = s.lo_del_visor.mensajes().front();
  EXPECT_EQ(std::get<pr::Archivo>(anuncio), (pr::Archivo{7, "informe.pdf", datos.size()}));
  s.terminar();
  auto avisos = s.avisos_ahora();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(std::get<ar::ArchivoLlevado>(avisos[0]), (ar::ArchivoLlevado{"Ana", "informe.pdf"}));
}

TEST(Sesion, ArchivosVaciosEnAmbosSentidos) {
  Sesion s;
  escribir(s.carpeta_visor / "vacío.txt", "");
  s.subir(1, s.carpeta_visor / "vacío.txt", "vacío.txt");
  EXPECT_EQ(s.lo_del_visor.fin(1), "ok");
  escribir(s.carpeta_host / "nada", "");
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{2, (s.carpeta_host / "nada").string()}));
  EXPECT_EQ(s.lo_del_visor.fin(2), "ok:" + (s.carpeta_visor / "nada").string());
  ASSERT_TRUE(s.lo_del_host.esperar(hay<pr::ArchivoFin>(1)));
  s.terminar();
  EXPECT_EQ(fs::file_size(s.carpeta_host / "vacío.txt"), 0u);
  EXPECT_EQ(fs::file_size(s.carpeta_visor / "nada"), 0u);
  EXPECT_EQ(contar<pr::Trozo>(s.lo_del_visor.mensajes()), 0u);
  EXPECT_EQ(s.avisos_ahora().size(), 2u);
}

TEST(Sesion, MasDeLoAnunciadoYFinalCorto) {
  Sesion s;
  s.visor_atiende = false;
  ASSERT_TRUE(s.visor->enviar(pr::Archivo{1, "de más.bin", 4}));
  ASSERT_TRUE(s.visor->enviar(pr::Trozo{1, {1, 2, 3, 4, 5}}));
  ASSERT_TRUE(s.visor->enviar(pr::Archivo{2, "corto.bin", 20}));
  ASSERT_TRUE(s.visor->enviar(pr::Trozo{2, pr::Bytes(10, 9)}));
  ASSERT_TRUE(s.visor->enviar(pr::ArchivoFin{2, ""}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::ArchivoFin>(2)));
  auto ms = s.lo_del_visor.mensajes();
  std::vector<pr::ArchivoFin> fines;
  for (const auto& m : ms)
    if (auto* f = std::get_if<pr::ArchivoFin>(&m)) fines.push_back(*f);
  EXPECT_EQ(fines[0], (pr::ArchivoFin{1, "No se pudo guardar «de más.bin» (llegó más de lo anunciado)."}));
  // The short file is reported back, so the viewer does not show success.
  EXPECT_EQ(fines[1], (pr::ArchivoFin{2, "No se pudo guardar (faltaron 10 bytes)."}));
  EXPECT_EQ(contar<pr::TrozoListo>(ms), 1u);
  EXPECT_TRUE(nombres_en(s.carpeta_host.ruta()).empty());
  EXPECT_TRUE(s.avisos_ahora().empty());
}

TEST(Sesion, MensajesDeIdsDesconocidosNoTienenRespuesta) {
  Sesion s;
  s.visor_atiende = false;
  ASSERT_TRUE(s.visor->enviar(pr::Trozo{40, {1}}));
  ASSERT_TRUE(s.visor->enviar(pr::TrozoListo{41}));
  ASSERT_TRUE(s.visor->enviar(pr::ArchivoFin{42, ""}));
  // A listing goes after them on the same connection: once it is answered, so would they be.
  ASSERT_TRUE(s.visor->enviar(pr::PedirCarpeta{s.carpeta_host.ruta().string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Carpeta>(1)));
  EXPECT_EQ(s.lo_del_visor.mensajes().size(), 1u);
}

TEST(Sesion, ElVisorCancelaUnaDescarga) {
  Sesion s;  // the product's 30 s: only the cancel may end the wait
  s.visor_atiende = false;  // it takes the first chunks and acknowledges nothing
  escribir(s.carpeta_host / "película.mkv", azar(4 * 1024 * 1024));
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{3, (s.carpeta_host / "película.mkv").string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Trozo>(2)));
  ASSERT_TRUE(s.visor->enviar(pr::ArchivoFin{3, "Se canceló."}));
  // The sending thread ends without a word; after it, the host has nothing for the id.
  ASSERT_TRUE(s.lo_del_host.esperar(hay<pr::ArchivoFin>(1)));
  s.t_host->esperar_envios();
  s.terminar();
  auto ms = s.lo_del_visor.mensajes();
  EXPECT_EQ(contar<pr::ArchivoFin>(ms), 0u);
  EXPECT_LE(contar<pr::Trozo>(ms), ar::TROZOS_EN_VUELO);
  EXPECT_TRUE(s.avisos_ahora().empty());
}

TEST(Sesion, ElVisorCancelaUnaSubidaYLaParteSeBorra) {
  Sesion s;
  // The host receives the announcement and a chunk; then the viewer gives up.
  ASSERT_TRUE(s.visor->enviar(pr::Archivo{5, "a medias.bin", 100}));
  ASSERT_TRUE(s.visor->enviar(pr::Trozo{5, pr::Bytes(10, 1)}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::TrozoListo>(1)));
  EXPECT_EQ(nombres_en(s.carpeta_host.ruta()), std::vector<std::string>{"a medias.bin.parte"});
  ASSERT_TRUE(s.visor->enviar(pr::ArchivoFin{5, "Se canceló."}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirCarpeta{s.carpeta_host.ruta().string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Carpeta>(1)));
  EXPECT_TRUE(nombres_en(s.carpeta_host.ruta()).empty());
  EXPECT_EQ(contar<pr::ArchivoFin>(s.lo_del_visor.mensajes()), 0u);
}

TEST(Sesion, ElAnfitrionTerminaLaSesionEnMedioDeTodo) {
  Sesion s;  // the product's 30 s: only the session's end may end the wait
  s.visor_atiende = false;
  escribir(s.carpeta_host / "largo.bin", azar(2 * 1024 * 1024));
  ASSERT_TRUE(s.visor->enviar(pr::Archivo{1, "entrante.bin", 1000}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{2, (s.carpeta_host / "largo.bin").string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Trozo>(1)));
  ar::cancelar_transferencias(*s.t_host);
  s.t_host->esperar_envios();
  EXPECT_EQ(nombres_en(s.carpeta_host.ruta()), std::vector<std::string>{"largo.bin"});
  EXPECT_EQ(contar<pr::ArchivoFin>(s.lo_del_visor.mensajes()), 0u);
}

TEST(Sesion, UnVisorQueNoConfirmaRecibeOchoTrozosYElAviso) {
  Sesion s(cortos());
  s.visor_atiende = false;
  escribir(s.carpeta_host / "lento.bin", azar(20 * ar::TAMANO_TROZO));
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{9, (s.carpeta_host / "lento.bin").string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::ArchivoFin>(1)));
  auto ms = s.lo_del_visor.mensajes();
  EXPECT_EQ(contar<pr::Trozo>(ms), ar::TROZOS_EN_VUELO);
  EXPECT_EQ(*ultimo<pr::ArchivoFin>(ms), (pr::ArchivoFin{9, "El otro equipo dejó de responder."}));
  s.t_host->esperar_envios();
  EXPECT_TRUE(s.t_host->salientes.empty());
  EXPECT_TRUE(s.avisos_ahora().empty());
}

TEST(Sesion, PedidosQueNoSonArchivosComunes) {
  Sesion s;
  s.visor_atiende = false;
  fs::create_directory(s.carpeta_host / "carpeta");
  ASSERT_EQ(::mkfifo((s.carpeta_host / "tubo").c_str(), 0600), 0);
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{1, (s.carpeta_host / "carpeta").string()}));
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{2, (s.carpeta_host / "tubo").string()}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{3, (s.carpeta_host / "no está").string()}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{4, "/dev/null"}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::ArchivoFin>(4)));
  auto ms = s.lo_del_visor.mensajes();
  EXPECT_EQ(std::get<pr::ArchivoFin>(ms[0]), (pr::ArchivoFin{1, "Es una carpeta: elige un archivo."}));
  EXPECT_EQ(std::get<pr::ArchivoFin>(ms[1]), (pr::ArchivoFin{2, "No se pudo abrir (no es un archivo común)."}));
  EXPECT_EQ(std::get<pr::ArchivoFin>(ms[2]),
            (pr::ArchivoFin{3, "No se pudo abrir (" + std::system_category().message(ENOENT) + ")."}));
  EXPECT_EQ(std::get<pr::ArchivoFin>(ms[3]), (pr::ArchivoFin{4, "No se pudo abrir (no es un archivo común)."}));
  EXPECT_TRUE(s.t_host->salientes.empty());
}

// One viewer cannot make the host hold any number of files: past the caps an announcement or
// a request is answered at once with the reason, and a finished transfer makes room again.
TEST(Sesion, TopesDeArchivosALaVez) {
  Sesion s;  // the product's 30 s: the senders wait for acknowledgements that never come
  s.visor_atiende = false;
  escribir(s.carpeta_host / "a.bin", azar(10));
  const std::uint32_t recepciones = ar::RECEPCIONES_A_LA_VEZ, envios = ar::ENVIOS_A_LA_VEZ;
  for (std::uint32_t id = 1; id <= recepciones + 1; ++id)
    ASSERT_TRUE(s.visor->enviar(pr::Archivo{id, "x", 1}));
  for (std::uint32_t id = 101; id <= 101 + envios; ++id)
    ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{id, (s.carpeta_host / "a.bin").string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::ArchivoFin>(2)));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Trozo>(envios)));
  std::vector<pr::ArchivoFin> fines;
  for (const auto& m : s.lo_del_visor.mensajes())
    if (auto* f = std::get_if<pr::ArchivoFin>(&m)) fines.push_back(*f);
  EXPECT_EQ(fines, (std::vector<pr::ArchivoFin>{
                       {recepciones + 1, "Ese equipo no pudo guardar el archivo (ya recibe 32 archivos a la vez)."},
                       {101 + envios, "No se pudo mandar el archivo (ya se mandan 8 a la vez)."}}));
  EXPECT_EQ(nombres_en(s.carpeta_host.ruta()).size(), recepciones + 1);  // the ".parte" files and a.bin

  ASSERT_TRUE(s.visor->enviar(pr::Trozo{1, {7}}));
  ASSERT_TRUE(s.visor->enviar(pr::ArchivoFin{1, ""}));
  ASSERT_TRUE(s.visor->enviar(pr::Archivo{200, "y", 0}));
  ASSERT_TRUE(s.visor->enviar(pr::ArchivoFin{200, ""}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirCarpeta{s.carpeta_host.ruta().string()}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Carpeta>(1)));
  EXPECT_EQ(contar<pr::ArchivoFin>(s.lo_del_visor.mensajes()), 2u);
  EXPECT_EQ(s.avisos_ahora().size(), 2u);
}

TEST(Sesion, DestinoQueNoSePuedeCrearDetieneAlQueManda) {
  Sesion s;
  s.contexto.carpeta_recibidos = s.carpeta_host / "archivo" / "sub";
  escribir(s.carpeta_host / "archivo", "no es carpeta");
  escribir(s.carpeta_visor / "x", azar(4 << 20));
  s.subir(1, s.carpeta_visor / "x", "x");
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::ArchivoFin>(1)));
  auto fin = *ultimo<pr::ArchivoFin>(s.lo_del_visor.mensajes());
  EXPECT_EQ(fin.id, 1u);
  EXPECT_TRUE(fin.error.starts_with("Ese equipo no pudo guardar el archivo (")) << fin.error;
  // The viewer's answer to that ArchivoFin stops its sender at once, without a word.
  s.t_visor->esperar_envios();
  EXPECT_EQ(s.lo_del_visor.fin(1), "cancelado");
  EXPECT_LE(contar<pr::Trozo>(s.lo_del_host.mensajes()), ar::TROZOS_EN_VUELO);
  EXPECT_EQ(contar<pr::ArchivoFin>(s.lo_del_host.mensajes()), 0u);
}

TEST(Sesion, ConGanchosSinNadieConectado) {
  ar::GanchosUsuario nadie{[](const std::function<void()>&) { return false; },
                           [] { return std::optional<ar::CarpetasUsuario>(); }};
  Sesion s({}, nadie);
  s.visor_atiende = false;
  ASSERT_TRUE(s.visor->enviar(pr::Archivo{1, "x", 1}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirCarpeta{""}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirArchivo{2, "/etc/hostname"}));
  ASSERT_TRUE(s.visor->enviar(pr::PedirCarpeta{"/"}));
  ASSERT_TRUE(s.lo_del_visor.esperar([](const auto& ms) { return ms.size() >= 4; }));
  auto ms = s.lo_del_visor.mensajes();
  EXPECT_EQ(std::get<pr::ArchivoFin>(ms[0]),
            (pr::ArchivoFin{1, "Ese equipo no pudo guardar el archivo (nadie inició sesión en ese equipo)."}));
  EXPECT_EQ(std::get<pr::Carpeta>(ms[1]),
            (pr::Carpeta{"", "", {}, "No se pudo abrir la carpeta personal: nadie inició sesión en ese equipo."}));
  const std::string usuario = "nadie inició sesión en ese equipo, o no se pudo usar con sus permisos";
  EXPECT_EQ(std::get<pr::ArchivoFin>(ms[2]), (pr::ArchivoFin{2, "No se pudo abrir (" + usuario + ")."}));
  EXPECT_EQ(std::get<pr::Carpeta>(ms[3]),
            (pr::Carpeta{"/", "", {}, "No se pudo abrir esa carpeta (" + usuario + ")."}));
}

TEST(Sesion, ConGanchosGuardaEnLaCarpetaDelUsuario) {
  CarpetaTemporal casa;
  std::atomic<int> veces{0};
  ar::GanchosUsuario ana{[&](const std::function<void()>& f) {
                           ++veces;
                           f();
                           return true;
                         },
                         [&] {
                           return std::optional(ar::CarpetasUsuario{casa.ruta(), casa / "Descargas" / "Brena Tolva"});
                         }};
  Sesion s({}, ana);
  escribir(s.carpeta_visor / "carta.txt", "querida Ana");
  s.subir(1, s.carpeta_visor / "carta.txt", "carta.txt");
  EXPECT_EQ(s.lo_del_visor.fin(1), "ok");
  ASSERT_TRUE(s.lo_del_host.esperar(hay<pr::ArchivoFin>(1)));
  ASSERT_TRUE(s.visor->enviar(pr::PedirCarpeta{""}));
  ASSERT_TRUE(s.lo_del_visor.esperar(hay<pr::Carpeta>(1)));
  auto lista = *ultimo<pr::Carpeta>(s.lo_del_visor.mensajes());
  EXPECT_EQ(lista.ruta, casa.ruta().string());
  ASSERT_EQ(lista.entradas.size(), 1u);
  EXPECT_EQ(lista.entradas[0], (pr::EntradaCarpeta{"Descargas", true, 0}));
  EXPECT_EQ(leer(casa / "Descargas" / "Brena Tolva" / "carta.txt").size(), 11u);
  EXPECT_GE(veces, 3);  // create, finish, list
}

}  // namespace
