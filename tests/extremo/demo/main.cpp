// The demo command on a machine without a display: the real product on private X servers. The
// host is the service in the foreground with the real helper on display A (moving content
// drawn there by an ordinary X client), registered with the test rendezvous server under a
// device ID; the viewer is the desktop program's own window (the code brena-tolva runs) on
// display B, driven through its page: the server set in its settings, the connect form filled
// with the ID and the code the helper shows. It holds the session a few seconds, says what
// happened and saves a screenshot of the window.
//   tolva_demo_ventana [--segundos N] [--imagen RUTA.jpg]     (as root)

#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/extremo/x11.h"
#include "tests/fixtures/equipo_anfitrion.h"
// Last: it brings Xlib.
#include "tests/extremo/visor.h"

namespace {

using namespace extremo;

int fallar(const std::string& texto) {
  std::fprintf(stderr, "demo: %s\n", texto.c_str());
  return 1;
}

bool guardar_jpeg(const prueba::ClienteX::Captura& c, const std::string& ruta) {
  std::vector<unsigned char> rgb;
  rgb.reserve(c.pixeles.size() * 3);
  for (auto p : c.pixeles) {
    rgb.push_back((p >> 16) & 0xFF);
    rgb.push_back((p >> 8) & 0xFF);
    rgb.push_back(p & 0xFF);
  }
  tjhandle h = tjInitCompress();
  unsigned char* salida = nullptr;
  unsigned long tamano = 0;
  const bool hecho = h && tjCompress2(h, rgb.data(), c.ancho, 0, c.alto, TJPF_RGB, &salida, &tamano, TJSAMP_420, 90,
                                      TJFLAG_FASTDCT) == 0;
  if (hecho) std::ofstream(ruta, std::ios::binary).write(reinterpret_cast<const char*>(salida), tamano);
  tjFree(salida);
  if (h) tjDestroy(h);
  return hecho;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int segundos = 5;
  std::string imagen = "demo-ventana.jpg";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--segundos") segundos = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--imagen") imagen = argv[i + 1];
    else return fallar("argumento desconocido: " + a);
  }
  if (!fixtures::es_root()) return fallar("hace falta root (el servicio corre como root): sudo bash scripts/demo.sh");

  // WebKit's JavaScript engine started a thread of its own as it loaded, which stays outside
  // the namespaces; everything else starts later, inside.
  fixtures::tolerar_hilos_de_carga();
  // The host. First: it moves the process into namespaces of its own while it has one thread.
  fixtures::EquipoAnfitrion equipo;
  std::atomic<bool> fin{false};
  std::thread pintor([&] {
    ProgramaAnfitrion programa(equipo.pantalla(), 0x1E5AA0);
    const int ancho = equipo.opciones().ancho;
    for (int paso = 0; !fin; ++paso) {
      programa.pintar_bloque(0, 180, ancho, 120, 0x1E5AA0);
      programa.pintar_bloque((paso * 8) % (ancho - 120), 180, 120, 120, 0xE0A030);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  struct Parar {
    std::atomic<bool>& fin;
    std::thread& t;
    ~Parar() {
      fin = true;
      t.join();
    }
  } parar{fin, pintor};
  auto codigo = equipo.compartir();
  if (!codigo) return fallar(codigo.error());
  std::printf("anfitrión: pantalla %s (%d×%d), servicio en primer plano con su ayudante, servidor de encuentro %s\n",
              equipo.pantalla().c_str(), equipo.opciones().ancho, equipo.opciones().alto, equipo.servidor().c_str());
  std::printf("anfitrión: el ayudante está en línea con el ID %s y muestra el código %s\n",
              equipo.id_mostrado().c_str(), codigo->c_str());

  // The viewer: the program's window on its own display.
  VisorPagina v;
  if (!v.listo()) return fallar("la ventana no arrancó: " + v.fallo);
  if (!v.pagina_lista()) return fallar("la página no arrancó: " + v.ultimo_error);
  std::printf("visor: ventana de Brena Tolva en %s, este equipo es %s\n",
              prueba::Escritorio::del_proceso().x().pantalla().c_str(),
              v.texto("mi-id").value_or(Json("")).get<std::string>().c_str());
  if (!v.poner_servidor(equipo.servidor())) return fallar("el diálogo de ajustes no guardó el servidor");
  const auto antes = std::chrono::steady_clock::now();
  if (!v.conectar(equipo.id_mostrado(), *codigo))
    return fallar("no se abrió la sesión: " + v.texto("error-conectar").value_or(Json("")).dump());
  std::printf("visor: sesión con «%s», primera imagen a los %.0f ms\n",
              v.texto("nombre-remoto").value_or(Json("")).get<std::string>().c_str(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - antes).count());

  // The page measures every second: codec, size, frames and bit rate.
  long cuadros = 0;
  const std::regex cps(R"((\d+) cps)");
  std::string medidas;
  for (int s = 0; s < segundos; ++s) {
    prueba::girar(std::chrono::seconds(1));
    medidas = v.texto("medidas").value_or(Json("")).get<std::string>();
    std::smatch m;
    if (std::regex_search(medidas, m, cps)) cuadros += std::stol(m[1]);
    std::printf("visor: %s\n", medidas.c_str());
  }
  std::printf("visor: %ld cuadros en %d s (%.1f por segundo)\n", cuadros, segundos,
              static_cast<double>(cuadros) / segundos);

  prueba::ClienteX x(prueba::Escritorio::del_proceso().x().pantalla());
  const auto captura = x.capturar(v.xid());
  if (!captura.pixeles.empty() && guardar_jpeg(captura, imagen))
    std::printf("visor: captura de la ventana (%d×%d) en %s\n", captura.ancho, captura.alto, imagen.c_str());
  else
    std::printf("visor: no se pudo guardar la captura de la ventana\n");

  v.pulsar("desconectar");
  prueba::girar_hasta([&] { return v.visible("inicio"); });
  std::vector<std::string> avisos;
  fixtures::esperar_que([&] {
    avisos = equipo.avisos();
    return !avisos.empty() && avisos.back().starts_with("desconectado\t");
  });
  for (auto a : avisos) {
    std::replace(a.begin(), a.end(), '\t', ' ');
    std::printf("anfitrión: aviso del ayudante: %s\n", a.c_str());
  }
  v.app.reset();
  return 0;
}
