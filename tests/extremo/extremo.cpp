// The whole product on X servers of its own, every program real. The host: the service in the
// foreground with the real helper on display A, for the console session a private copy of
// logind's state puts on seat0, registered with the test rendezvous server under a device ID.
// The viewer: the desktop program's window on display B (built by the code brena-tolva runs,
// with its own bridge), driven through its page as a person would: the page is driven from
// the test through WebKit's script evaluation, and the remote screen gets real X input. One
// session goes through every feature, each step checked on the other side: the frames on the
// page's canvas against display A's pixels, a key and a click reaching a program on A, a file
// each way, the clipboard each way (xclip, an independent clipboard program, on both
// displays), Ctrl+Alt+Del reaching the service and logind, and the end from the page reaching
// the service's ESTADO.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/extremo/x11.h"
#include "tests/fixtures/equipo_anfitrion.h"
// Last: they bring Xlib.
#include "tests/extremo/visor.h"
#include "tests/portapapeles/otro_programa.h"

namespace {

using namespace extremo;
using prueba::girar_hasta;

constexpr std::uint32_t FONDO = 0x1E5AA0;
constexpr std::uint32_t BLOQUE = 0xE0A030;
constexpr std::uint32_t OTRO_BLOQUE = 0x30C060;
// The block on A and a point of it and of the background, in A's pixels.
constexpr int BX = 80, BY = 60, BANCHO = 240, BALTO = 160;
const std::pair<int, int> EN_BLOQUE{BX + BANCHO / 2, BY + BALTO / 2};
const std::pair<int, int> EN_FONDO{500, 400};

std::string leer(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

std::string lineas(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " | ")); }

// Whether the panel lists a transfer of `nombre` that finished.
std::string transferencia(VisorPagina& v, const std::string& flecha_y_nombre) {
  return v.js(fmt::format(R"(
      for (const li of document.querySelectorAll('#lista-transferencias li'))
        if (li.querySelector('.nombre-entrada')?.textContent === {}) return li.dataset.estado;
      return '';)",
                          Json(flecha_y_nombre).dump()))
      .value_or(Json(""))
      .get<std::string>();
}

TEST(Extremo, UnaSesionDelProductoEnteroDesdeLaPagina) {
  if (!fixtures::es_root()) GTEST_SKIP() << "hace falta root, como en CI";
  const auto inicio = std::chrono::steady_clock::now();
  // WebKit's JavaScript engine started a thread of its own as it loaded, which stays outside
  // the namespaces; everything else starts later, inside.
  fixtures::tolerar_hilos_de_carga();
  // First: it moves the process into its namespaces while it has one thread.
  fixtures::EquipoAnfitrion equipo;
  ProgramaAnfitrion programa(equipo.pantalla(), FONDO);
  programa.pintar_bloque(BX, BY, BANCHO, BALTO, BLOQUE);
  // A file of the person signed in on the host, to fetch from there.
  const std::string del_equipo = "informe del equipo.txt";
  const fs::path en_el_equipo = equipo.cuenta().casa / del_equipo;
  std::ofstream(en_el_equipo) << "lo que hay en el equipo\n";
  ASSERT_EQ(::chown(en_el_equipo.c_str(), equipo.cuenta().uid, equipo.cuenta().gid), 0);

  // ---- The host shares: the helper registers under the ID and shows a code.
  auto codigo = equipo.compartir();
  ASSERT_TRUE(codigo) << codigo.error() << "\n" << lineas(equipo.registro_ayudante());

  // ---- The viewer's window, its page, the server set in its settings dialog.
  VisorPagina v;
  ASSERT_TRUE(v.listo()) << "la ventana no arrancó: " << v.fallo;
  ASSERT_TRUE(v.pagina_lista()) << "la página no mostró el ID de este equipo: " << v.ultimo_error;
  ASSERT_TRUE(v.poner_servidor(equipo.servidor()))
      << "el diálogo de ajustes no guardó el servidor: " << v.texto("nota-ajustes").value_or(Json()).dump();

  // ---- Connect by ID with the code the helper shows.
  ASSERT_TRUE(v.conectar(equipo.id_mostrado(), *codigo))
      << "no se abrió la sesión: " << v.texto("error-conectar").value_or(Json()).dump() << "\n"
      << lineas(equipo.registro_ayudante());
  EXPECT_NE(v.texto("nombre-remoto").value_or(Json("")).get<std::string>().find("por internet"), std::string::npos)
      << "la sesión no fue por el servidor de encuentro";

  // ---- Frames: the canvas shows display A's picture, and follows it when it changes.
  {
    SCOPED_TRACE("cuadros en el lienzo");
    const std::uint32_t a_bloque = programa.pixel(EN_BLOQUE.first, EN_BLOQUE.second);
    const std::uint32_t a_fondo = programa.pixel(EN_FONDO.first, EN_FONDO.second);
    ASSERT_EQ(a_bloque, BLOQUE);
    ASSERT_EQ(a_fondo, FONDO);
    std::optional<VisorPagina::Lienzo> l;
    auto muestra = [&](std::uint32_t bloque) {
      return girar_hasta(
          [&] {
            l = v.lienzo({EN_BLOQUE, EN_FONDO});
            return l && l->pixeles.size() == 2 && parecido(l->pixeles[0], bloque) && parecido(l->pixeles[1], a_fondo);
          },
          60s);
    };
    EXPECT_TRUE(muestra(a_bloque)) << fmt::format("el lienzo no muestra la pantalla A: {}×{} {:06x} {:06x}",
                                                  l ? l->ancho : 0, l ? l->alto : 0,
                                                  l && l->pixeles.size() == 2 ? l->pixeles[0] : 0,
                                                  l && l->pixeles.size() == 2 ? l->pixeles[1] : 0);
    EXPECT_EQ(l ? l->ancho : 0, equipo.opciones().ancho);
    EXPECT_EQ(l ? l->alto : 0, equipo.opciones().alto);
    programa.pintar_bloque(BX, BY, BANCHO, BALTO, OTRO_BLOQUE);
    EXPECT_TRUE(muestra(OTRO_BLOQUE)) << fmt::format("el lienzo no siguió el cambio en A: {:06x}",
                                                     l && !l->pixeles.empty() ? l->pixeles[0] : 0);
  }

  // ---- A click and a key on the remote screen, as real input on display B.
  Manos manos(prueba::Escritorio::del_proceso().x().pantalla());
  {
    SCOPED_TRACE("un clic y una tecla");
    manos.enfocar(v.xid());
    auto punto = v.punto_en_ventana(400, 300);
    ASSERT_TRUE(punto) << "el lienzo no tiene tamaño";
    auto [x, y] = manos.en_pantalla(v.xid(), punto->first, punto->second);
    manos.mover(x, y);
    manos.clic(1);
    std::optional<ProgramaAnfitrion::Evento> boton;
    EXPECT_TRUE(girar_hasta(
        [&] {
          for (const auto& e : programa.eventos())
            if (!e.tecla && e.boton == 1) boton = e;
          return boton.has_value();
        },
        30s))
        << "el clic no llegó a la pantalla A";
    if (boton) {
      EXPECT_NEAR(boton->x, 400, 4);
      EXPECT_NEAR(boton->y, 300, 4);
    }
    manos.tecla("a");
    bool tecla = false;
    EXPECT_TRUE(girar_hasta(
        [&] {
          for (const auto& e : programa.eventos()) tecla = tecla || (e.tecla && e.simbolo == "a");
          return tecla;
        },
        30s))
        << "la tecla no llegó a la pantalla A";
  }

  // ---- A file to the host, chosen in the files panel's dialog.
  const fs::path casa_visor = prueba::Escritorio::del_proceso().casa();
  {
    SCOPED_TRACE("un archivo al equipo");
    const fs::path para_mandar = casa_visor / "para el equipo.txt";
    std::ofstream(para_mandar) << "hola desde el visor\n";
    ASSERT_TRUE(v.pulsar("boton-archivos"));
    ASSERT_TRUE(girar_hasta([&] { return v.visible("panel-archivos"); }));
    ASSERT_TRUE(v.pulsar("elegir-archivos"));
    GtkWidget* d = nullptr;
    ASSERT_TRUE(girar_hasta([&] { return (d = VisorPagina::dialogo("Mandar archivos")) != nullptr; }))
        << "el panel no abrió el diálogo de archivos";
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), para_mandar.c_str());
    ASSERT_TRUE(girar_hasta([&] {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      const bool listo = f && para_mandar == f;
      g_free(f);
      return listo;
    }));
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    const fs::path llegado = equipo.cuenta().casa / "Downloads" / "Brena Tolva" / "para el equipo.txt";
    EXPECT_TRUE(girar_hasta([&] { return fs::exists(llegado) && leer(llegado) == leer(para_mandar); }, 60s))
        << "el archivo no llegó al equipo\n"
        << lineas(equipo.registro_ayudante());
    struct stat st {};
    EXPECT_EQ(::stat(llegado.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, equipo.cuenta().uid) << "el archivo recibido no es de quien usa el equipo";
    EXPECT_TRUE(girar_hasta([&] { return transferencia(v, "↑ para el equipo.txt") == "listo"; }))
        << "el panel no dice que llegó";
  }

  // ---- A file from the host: the panel lists the person's home there, one click fetches.
  {
    SCOPED_TRACE("un archivo del equipo");
    const std::string boton = fmt::format(R"(
        for (const b of document.querySelectorAll('#lista-carpeta button'))
          if (b.querySelector('.nombre-entrada')?.textContent === {}) {{ b.click(); return true; }}
        return false;)",
                                          Json(del_equipo).dump());
    EXPECT_TRUE(girar_hasta([&] { return v.js(boton) == Json(true); }, 30s))
        << "el panel no lista la carpeta del equipo: " << v.texto("lista-carpeta").value_or(Json()).dump()
        << v.texto("nota-carpeta").value_or(Json()).dump();
    const fs::path traido = casa_visor / "Downloads" / "Brena Tolva" / del_equipo;
    EXPECT_TRUE(girar_hasta([&] { return fs::exists(traido) && leer(traido) == leer(en_el_equipo); }, 60s))
        << "el archivo del equipo no llegó a Descargas › Brena Tolva";
    EXPECT_TRUE(girar_hasta([&] { return transferencia(v, "↓ " + del_equipo) == "listo"; }))
        << "el panel no dice que se trajo";
    v.pulsar("cerrar-archivos");
  }

  // ---- The clipboard both ways, with xclip on each display.
  {
    SCOPED_TRACE("el portapapeles");
    const std::string pantalla_b = prueba::Escritorio::del_proceso().x().pantalla();
    {
      pruebas::XclipDueno en_a(equipo.pantalla(), "copiado en el equipo ✓");
      EXPECT_TRUE(girar_hasta([&] { return pruebas::leer_con_xclip(pantalla_b) == "copiado en el equipo ✓"; }, 30s))
          << "lo copiado en A no llegó al portapapeles del visor";
    }
    {
      pruebas::XclipDueno en_b(pantalla_b, "copiado en el visor ✓");
      EXPECT_TRUE(
          girar_hasta([&] { return pruebas::leer_con_xclip(equipo.pantalla()) == "copiado en el visor ✓"; }, 30s))
          << "lo copiado en el visor no llegó al portapapeles de A";
    }
  }

  // ---- Ctrl+Alt+Del from the session's bar: the service locks the console session.
  {
    SCOPED_TRACE("Ctrl+Alt+Supr");
    ASSERT_TRUE(girar_hasta([&] { return v.visible("ctrl-alt-supr"); })) << "la barra no ofrece Ctrl+Alt+Supr";
    ASSERT_TRUE(v.pulsar("ctrl-alt-supr"));
    std::size_t bloqueos = 0;
    EXPECT_TRUE(girar_hasta(
        [&] {
          bloqueos = equipo.logind_bus().bloqueadas().size();
          return bloqueos >= 1;
        },
        30s))
        << "logind no recibió LockSession";
    EXPECT_EQ(equipo.logind_bus().bloqueadas(), std::vector<std::string>{equipo.opciones().consola});
    EXPECT_TRUE(equipo.servicio().esperar_linea("tubería: pidieron Ctrl+Alt+Supr"))
        << "el servicio no registró el pedido";
  }

  // ---- "Desconectar": the page goes back, and the helper's notice of the end reaches ESTADO.
  {
    SCOPED_TRACE("el fin de la sesión");
    ASSERT_TRUE(v.pulsar("desconectar"));
    EXPECT_TRUE(girar_hasta([&] { return v.oculto("sesion") && v.visible("inicio"); })) << "la página no volvió";
    std::vector<std::string> avisos;
    EXPECT_TRUE(girar_hasta(
        [&] {
          avisos = equipo.avisos();
          return !avisos.empty() && avisos.back().starts_with("desconectado\t");
        },
        30s))
        << "ESTADO no trae el fin: " << lineas(avisos);
    // In this order; others (the input-block watch's) may come between them.
    const std::vector<std::string> esperados = {"servidor\tenLinea", "conectado\t", "archivoRecibido\t",
                                                "desconectado\t"};
    std::size_t siguiente = 0;
    for (const auto& a : avisos)
      if (siguiente < esperados.size() && a.starts_with(esperados[siguiente])) ++siguiente;
    EXPECT_EQ(siguiente, esperados.size()) << lineas(avisos);
    EXPECT_TRUE(girar_hasta([&] {
      const auto e = equipo.estado();
      return std::ranges::find(e, "visor=") != e.end();
    })) << lineas(equipo.estado());
    const auto registro = equipo.registro_ayudante();
    EXPECT_NE(std::ranges::find(registro, "anfitrión: el visor pidió Ctrl+Alt+Supr"), registro.end())
        << lineas(registro);
  }
  v.app.reset();
  EXPECT_EQ(equipo.terminar(), 0);
  std::printf("extremo: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count());
}

}  // namespace
