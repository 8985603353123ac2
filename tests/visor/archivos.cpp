// Viewer-side file transfers against a host played by the test: what the viewer does with
// answers the real host rarely gives (a late failure after an upload finished, a short file,
// an answer to a cancelled request).

#include <fstream>

#include "tests/visor/comun.h"

using namespace prueba;

namespace {

template <typename T>
std::optional<T> esperar_mensaje(nucleo::canal::Canal& c) {
  while (true) {
    auto m = nucleo::canal::recibir_mensaje(c.lector);
    if (!m) return std::nullopt;
    if (auto* t = std::get_if<T>(&*m)) return std::move(*t);
  }
}

bool tiene(Paginas& p, const nlohmann::json& e) {
  return p.eventos->esperar([&](auto& v) {
    return std::any_of(v.begin(), v.end(), [&](auto& m) { return nlohmann::json::parse(m.json) == e; });
  });
}

nlohmann::json archivo(std::uint32_t id, std::string nombre, bool alla, std::string estado,
                       std::uint64_t hecho = 0, std::uint64_t total = 0, nlohmann::json ruta = nullptr,
                       nlohmann::json error = nullptr) {
  return {{"tipo", "archivo"}, {"id", id},       {"nombre", nombre}, {"haciaAlla", alla},
          {"estado", estado},  {"hecho", hecho}, {"total", total},   {"ruta", ruta},
          {"error", error}};
}

}  // namespace

TEST(Archivos, FallosQueDaElOtroLado) {
  Carpeta recibidos, locales;
  {
    std::ofstream f(locales.ruta / "subida.txt", std::ios::binary);
    f << "0123456789";
  }
  std::atomic<bool> cancelado{false};
  std::optional<pr::ArchivoFin> aviso_cancelado;
  HostGuion h(
      [&](nucleo::canal::Canal& c, int) {
        // An upload read whole, then refused after all.
        auto a = esperar_mensaje<pr::Archivo>(c);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->nombre, "subida.txt");
        auto t = esperar_mensaje<pr::Trozo>(c);
        ASSERT_TRUE(t);
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::TrozoListo{a->id});
        auto fin = esperar_mensaje<pr::ArchivoFin>(c);
        ASSERT_TRUE(fin);
        EXPECT_EQ(fin->error, "");
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::ArchivoFin{a->id, "No se pudo guardar (disco lleno)."});

        // A download whose last chunk never comes.
        auto corto = esperar_mensaje<pr::PedirArchivo>(c);
        ASSERT_TRUE(corto);
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Archivo{corto->id, "corto.bin", 10});
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Trozo{corto->id, {1, 2, 3, 4, 5}});
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::ArchivoFin{corto->id, ""});

        // A download cancelled before the host answers: the answer is ignored.
        auto tarde = esperar_mensaje<pr::PedirArchivo>(c);
        ASSERT_TRUE(tarde);
        aviso_cancelado = esperar_mensaje<pr::ArchivoFin>(c);
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Archivo{tarde->id, "tarde.bin", 2});
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Trozo{tarde->id, {1, 2}});
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::ArchivoFin{tarde->id, ""});
        (void)nucleo::canal::enviar_mensaje(c.escritor, pr::Adios{});
        (void)esperar_mensaje<pr::Adios>(c);
      },
      pr::capacidad::ARCHIVOS);
  ServiciosDoble s;
  s.recibidos = recibidos.ruta;
  Paginas p;
  ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 1}, p.canales(), opciones_prueba()));

  std::uint32_t subida;
  {
    std::lock_guard l(s.ranura.m);
    subida = vi::mandar_archivo(*s.ranura.sesion, locales.ruta / "subida.txt").value();
  }
  EXPECT_TRUE(tiene(p, archivo(subida, "subida.txt", true, "listo")));
  EXPECT_TRUE(tiene(p, archivo(subida, "", true, "fallo", 0, 0, nullptr, "No se pudo guardar (disco lleno).")));

  auto corto = vi::traer_archivo(s, "/lejos/corto.bin");
  ASSERT_TRUE(corto);
  EXPECT_EQ(*corto, subida + 1);
  EXPECT_TRUE(tiene(p, archivo(*corto, "corto.bin", false, "fallo", 0, 0, nullptr,
                               "No se pudo guardar (faltaron 5 bytes).")));
  EXPECT_TRUE(fs::is_empty(recibidos.ruta));

  auto tarde = vi::traer_archivo(s, "/lejos/tarde.bin");
  ASSERT_TRUE(tarde);
  vi::cancelar_archivo(s, *tarde);
  EXPECT_TRUE(tiene(p, archivo(*tarde, "", false, "fallo", 0, 0, nullptr, "Cancelaste el archivo.")));
  EXPECT_EQ(p.texto_fin(), std::string(vi::texto::FIN_ADIOS));
  desconectar(s);
  h.hilo.join();
  ASSERT_TRUE(aviso_cancelado);
  EXPECT_EQ(*aviso_cancelado, (pr::ArchivoFin{*tarde, "Se canceló."}));
  EXPECT_TRUE(fs::is_empty(recibidos.ruta));
  for (auto& m : p.eventos->copia()) EXPECT_EQ(m.json.find("tarde.bin"), std::string::npos);
}

TEST(Archivos, SinCapacidadNiSesion) {
  HostGuion h([](nucleo::canal::Canal& c, int) { (void)esperar_mensaje<pr::Adios>(c); });
  ServiciosDoble s;
  EXPECT_EQ(vi::traer_archivo(s, "/x").error(), std::string(vi::texto::SIN_SESION));
  Paginas p;
  ASSERT_TRUE(vi::abrir_sesion_visor(s, {h.direccion(), "123456", 1}, p.canales(), opciones_prueba()));
  EXPECT_EQ(vi::traer_archivo(s, "/x").error(), std::string(vi::texto::SIN_ARCHIVOS));
  {
    std::lock_guard l(s.ranura.m);
    EXPECT_EQ(vi::mandar_archivo(*s.ranura.sesion, "/etc/hostname").error().texto, std::string(vi::texto::SIN_ARCHIVOS));
  }
  vi::cancelar_archivo(s, 1);  // nothing to do
  desconectar(s);
}

// The host's refusal handled the moment an upload's last message is out: the test plays the
// receive loop over the session's real queue and handler, so the refusal lands while the
// sending thread is still finishing. The page hears "done" and then the failure, every time.
TEST(Archivos, NegativaJustoDespuesDelUltimoMensaje) {
  Carpeta locales;
  {
    std::ofstream f(locales.ruta / "a.txt", std::ios::binary);
    f << "0123456789";
  }
  std::mutex m;
  std::vector<vi::suceso::Archivo> sucesos;
  auto [emisor, receptor] = vi::crear_cola_mensajes();
  vi::SesionVisor s;
  s.envio = emisor;
  s.transferencias = vi::crear_transferencias(true, [&](vi::SucesoVisor e) {
    std::lock_guard l(m);
    if (auto* a = std::get_if<vi::suceso::Archivo>(&e)) sucesos.push_back(std::move(*a));
  });
  const std::string negativa = "No se pudo guardar (disco lleno).";
  for (int vez = 0; vez < 20; ++vez) {
    auto id = vi::mandar_archivo(s, locales.ruta / "a.txt");
    ASSERT_TRUE(id);
    auto anuncio = receptor.recibir();
    ASSERT_TRUE(anuncio && std::holds_alternative<pr::Archivo>(*anuncio));
    auto trozo = receptor.recibir();
    ASSERT_TRUE(trozo && std::holds_alternative<pr::Trozo>(*trozo));
    vi::atender_archivos(*s.transferencias, emisor, pr::TrozoListo{*id});
    auto fin = receptor.recibir();
    ASSERT_TRUE(fin);
    ASSERT_EQ(std::get<pr::ArchivoFin>(*fin), (pr::ArchivoFin{*id, ""}));
    vi::atender_archivos(*s.transferencias, emisor, pr::ArchivoFin{*id, negativa});
    s.transferencias->tabla->esperar_envios();

    std::vector<vi::EstadoArchivo> finales;
    {
      std::lock_guard l(m);
      for (const auto& a : sucesos)
        if (a.id == *id && !std::holds_alternative<vi::Avance>(a.estado)) finales.push_back(a.estado);
    }
    EXPECT_EQ(finales, (std::vector<vi::EstadoArchivo>{vi::Listo{}, vi::Fallo{negativa}})) << "vez " << vez;
  }
}
