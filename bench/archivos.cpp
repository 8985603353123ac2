// A 128 MiB file through a real session over loopback: the viewer sends it to the real host
// (sealed channel, the protocol's acknowledged chunks), then fetches it back, every file on
// tmpfs; next to it, in the same run, the same bytes read from tmpfs, sent over plain loopback
// TCP and written to tmpfs. Prints MB/s of each and the session's share of plain TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nucleo/anfitrion.h"
#include "nucleo/visor.h"
#include "tests/fixtures/dobles_sesion.h"
#include "tests/fixtures/red.h"
#include "tests/fixtures/servicios_visor.h"

namespace {

namespace fs = std::filesystem;
namespace an = nucleo::anfitrion;
namespace vi = nucleo::visor;
using reloj = std::chrono::steady_clock;

constexpr std::size_t TAMANO = 128u << 20;
constexpr std::size_t PASO_PLANO = 256u << 10;
constexpr auto LIMITE = std::chrono::seconds(60);

[[noreturn]] void morir(const std::string& que) {
  std::fprintf(stderr, "%s\n", que.c_str());
  std::exit(1);
}

double segundos_desde(reloj::time_point t) {
  return std::chrono::duration<double>(reloj::now() - t).count();
}

// The same bytes: read from the file, written to a socket, read and written to a file.
double tcp_plano(const fs::path& origen, const fs::path& destino) {
  auto [a, b] = fixtures::par_tcp();
  const auto inicio = reloj::now();
  std::thread receptor([&, fd = b.get()] {
    int out = ::open(destino.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::uint8_t> buf(PASO_PLANO);
    for (;;) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(r)) != r) morir("write");
    }
    ::fsync(out);
    ::close(out);
  });
  int in = ::open(origen.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(PASO_PLANO);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r <= 0) break;
    for (ssize_t hecho = 0; hecho < r;) {
      const ssize_t w = ::send(a.get(), buf.data() + hecho, static_cast<std::size_t>(r - hecho), MSG_NOSIGNAL);
      if (w <= 0) morir("send");
      hecho += w;
    }
  }
  ::close(in);
  ::shutdown(a.get(), SHUT_WR);
  receptor.join();
  return segundos_desde(inicio);
}

// Waits for one notice, from whatever thread gives it.
class Aviso {
 public:
  void dar() {
    std::lock_guard l(m_);
    dado_ = true;
    cv_.notify_all();
  }
  bool esperar() {
    std::unique_lock l(m_);
    const bool si = cv_.wait_for(l, LIMITE, [&] { return dado_; });
    dado_ = false;
    return si;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool dado_ = false;
};

// The viewer's event channel: a file fetched from the host is done.
class PaginaEventos : public vi::CanalPagina {
 public:
  explicit PaginaEventos(Aviso& a) : a_(a) {}
  bool enviar_bytes(nucleo::protocolo::Bytes) override { return true; }
  bool enviar_json(std::string json) override {
    const auto e = nlohmann::json::parse(json, nullptr, false);
    if (e.is_object() && e.value("tipo", "") == "archivo" && e.value("estado", "") == "listo" &&
        !e.value("haciaAlla", true))
      a_.dar();
    return true;
  }

 private:
  Aviso& a_;
};

class PaginaMuda : public vi::CanalPagina {
 public:
  bool enviar_bytes(nucleo::protocolo::Bytes) override { return true; }
  bool enviar_json(std::string) override { return true; }
};

struct Sesion {
  double subida = 0, bajada = 0;
};

// The viewer sends the file to a host that stores it, then fetches it back.
Sesion por_sesion(const fs::path& origen, const fs::path& dir) {
  fs::create_directory(dir / "anfitrion");
  fs::create_directory(dir / "visor");
  auto c = an::crear_configuracion();
  c.nombre = "banco";
  c.carpeta_recibidos = dir / "anfitrion";
  auto host = *an::crear_anfitrion(std::move(c), "123456");
  auto patron = std::make_shared<fixtures::ControlPatron>();
  patron->cambiar = false;  // one small frame, then a still screen: the channel carries the file
  host->proveedor_captura = fixtures::proveedor_patron(patron);
  Aviso guardado, traido;
  host->gancho_eventos = [&](const an::EventoAnfitrion& e) {
    if (std::holds_alternative<an::evento::ArchivoRecibido>(e)) guardado.dar();
  };
  auto e = fixtures::escuchar_loopback();
  const auto puerto = e.puerto;
  const int fd = e.fd.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::thread aceptar([fd, host] { an::aceptar_conexiones_locales(an::Socket(fd), host); });

  fixtures::ServiciosDoble servicios;
  servicios.recibidos = dir / "visor";
  vi::CanalesPagina canales{std::make_unique<PaginaMuda>(), std::make_unique<PaginaMuda>(),
                            std::make_unique<PaginaEventos>(traido)};
  vi::OpcionesVisor ov;
  ov.nombre = "banco";
  auto r = vi::abrir_sesion_visor(servicios, {fmt::format("127.0.0.1:{}", puerto), "123456"},
                                  std::move(canales), ov);
  if (!r) morir("no se pudo conectar: " + r.error().mensaje);

  Sesion s;
  auto inicio = reloj::now();
  {
    std::lock_guard l(servicios.ranura.m);
    if (!vi::mandar_archivo(*servicios.ranura.sesion, origen)) morir("mandar_archivo");
  }
  if (!guardado.esperar()) morir("el anfitrión no guardó el archivo");
  s.subida = segundos_desde(inicio);
  inicio = reloj::now();
  if (!vi::traer_archivo(servicios, origen.string())) morir("traer_archivo");
  if (!traido.esperar()) morir("el visor no trajo el archivo");
  s.bajada = segundos_desde(inicio);

  {
    std::lock_guard l(servicios.ranura.m);
    if (servicios.ranura.sesion) vi::cerrar_visor(*servicios.ranura.sesion);
    servicios.ranura.sesion.reset();
  }
  an::detener(*host);
  aceptar.join();
  an::esperar_sesiones(*host);
  for (const fs::path& p : {dir / "anfitrion" / origen.filename(), dir / "visor" / origen.filename()})
    if (!fs::exists(p) || fs::file_size(p) != TAMANO) morir("copia incompleta: " + p.string());
  return s;
}

}  // namespace

int main() {
  // tmpfs on both ends, so neither side waits for a disk.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string plantilla = (base / "tolva-bench-XXXXXX").string();
  if (!::mkdtemp(plantilla.data())) morir("mkdtemp");
  const fs::path dir = plantilla;
  const fs::path origen = dir / "grande.bin";
  {
    std::mt19937_64 g(1);
    std::vector<std::uint64_t> bloque(1 << 17);
    int fd = ::open(origen.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (std::size_t hecho = 0; hecho < TAMANO; hecho += bloque.size() * 8) {
      for (auto& x : bloque) x = g();
      if (::write(fd, bloque.data(), bloque.size() * 8) != static_cast<ssize_t>(bloque.size() * 8)) morir("write");
    }
    ::close(fd);
  }
  const double plano = tcp_plano(origen, dir / "plano.bin");
  fs::remove(dir / "plano.bin");
  const Sesion s = por_sesion(origen, dir);
  const double mb = static_cast<double>(TAMANO) / 1e6;
  fmt::print("archivo de {} MiB por loopback, en {}\n", TAMANO >> 20, base.string());
  fmt::print("  TCP simple:                 {:8.1f} MB/s\n", mb / plano);
  fmt::print("  sesión, del visor al equipo: {:7.1f} MB/s ({:.0f} % del TCP simple)\n", mb / s.subida,
             100 * plano / s.subida);
  fmt::print("  sesión, del equipo al visor: {:7.1f} MB/s ({:.0f} % del TCP simple)\n", mb / s.bajada,
             100 * plano / s.bajada);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
