// One 256 MiB file sent with acknowledged chunks over loopback TCP (encoded messages, one
// frame each), next to a plain TCP copy of the same bytes, in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "nucleo/archivos.h"
#include "nucleo/protocolo.h"

namespace {

namespace fs = std::filesystem;
namespace ar = nucleo::archivos;
namespace pr = nucleo::protocolo;

constexpr std::size_t TAMANO = 256u << 20;

[[noreturn]] void morir(const char* que) {
  std::perror(que);
  std::exit(1);
}

std::pair<int, int> par_tcp() {
  int e = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (::bind(e, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(e, 1) != 0 ||
      ::getsockname(e, reinterpret_cast<sockaddr*>(&a), &l) != 0)
    morir("escucha");
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) morir("connect");
  int s = ::accept4(e, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) morir("accept");
  ::close(e);
  int uno = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  return {c, s};
}

bool escribir_todo(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool leer_todo(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Frames of u32 length + encoded message; one writer at a time.
struct Extremo {
  int fd;
  std::mutex m;
  nucleo::Resultado<void> enviar(const pr::Mensaje& msj) {
    pr::Bytes b(4);
    if (auto r = pr::codificar_en(b, msj); !r) return r;
    auto n = static_cast<std::uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::lock_guard l(m);
    if (!escribir_todo(fd, b.data(), b.size())) return std::unexpected(nucleo::error_de_sistema());
    return {};
  }
  std::optional<pr::Mensaje> recibir() {
    std::uint8_t c[4];
    if (!leer_todo(fd, c, 4)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
    pr::Bytes carga(n);
    if (!leer_todo(fd, carga.data(), n)) return std::nullopt;
    auto m = pr::decodificar_mensaje(std::move(carga));
    if (!m) return std::nullopt;
    return std::move(*m);
  }
};

double segundos_desde(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The viewer sends the file to a host that stores it with the host handlers.
double con_trozos(const fs::path& origen, const fs::path& destino) {
  auto [a, b] = par_tcp();
  Extremo visor{a, {}}, host{b, {}};
  auto t_visor = std::make_shared<ar::Transferencias>();
  ar::ContextoArchivos c;
  c.carpeta_recibidos = destino;
  c.enviar = [&](const pr::Mensaje& m) { return host.enviar(m); };
  c.transferencias = std::make_shared<ar::Transferencias>();
  std::promise<bool> guardado;
  c.avisar = [&](const ar::AvisoArchivo&) { guardado.set_value(true); };

  std::thread lector_host([&] {
    while (auto m = host.recibir()) ar::atender_mensaje(c, *m);
  });
  std::thread lector_visor([&] {
    while (auto m = visor.recibir())
      if (auto* l = std::get_if<pr::TrozoListo>(&*m)) ar::confirmar_trozo(*t_visor, l->id);
  });

  auto inicio = std::chrono::steady_clock::now();
  ar::Descriptor fd(::open(origen.c_str(), O_RDONLY | O_CLOEXEC));
  ar::PedidoEnvio p{std::move(fd), 1, "grande.bin", TAMANO,
                    [&](const pr::Mensaje& m) { return visor.enviar(m); }, {}, {}};
  if (!ar::lanzar_envio(t_visor, std::move(p), {})) morir("hilo");
  bool bien = guardado.get_future().get();
  double s = segundos_desde(inicio);

  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
  lector_host.join();
  lector_visor.join();
  t_visor->esperar_envios();
  ::close(a);
  ::close(b);
  if (!bien || fs::file_size(destino / "grande.bin") != TAMANO) morir("copia incompleta");
  return s;
}

// The same bytes, read from the file, written to a socket, written to a file.
double tcp_plano(const fs::path& origen, const fs::path& destino) {
  auto [a, b] = par_tcp();
  auto inicio = std::chrono::steady_clock::now();
  std::thread receptor([&, b = b] {
    int out = ::open((destino / "plano.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::uint8_t> buf(ar::TAMANO_TROZO);
    for (;;) {
      ssize_t r = ::recv(b, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(r)) != r) morir("write");
    }
    ::fsync(out);
    ::close(out);
  });
  int in = ::open(origen.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(ar::TAMANO_TROZO);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r <= 0) break;
    if (!escribir_todo(a, buf.data(), static_cast<std::size_t>(r))) morir("send");
  }
  ::close(in);
  ::shutdown(a, SHUT_WR);
  receptor.join();
  double s = segundos_desde(inicio);
  ::close(a);
  ::close(b);
  return s;
}

}  // namespace

int main() {
  std::string plantilla = (fs::temp_directory_path() / "tolva-bench-XXXXXX").string();
  if (!::mkdtemp(plantilla.data())) morir("mkdtemp");
  fs::path dir = plantilla;
  fs::path origen = dir / "origen.bin";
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
  fs::create_directory(dir / "trozos");
  fs::create_directory(dir / "plano");
  double plano = tcp_plano(origen, dir / "plano");
  double trozos = con_trozos(origen, dir / "trozos");
  double mb = static_cast<double>(TAMANO) / 1e6;
  std::printf("archivo de 256 MiB por loopback\n");
  std::printf("  con trozos confirmados: %8.1f MB/s (%.2f s)\n", mb / trozos, trozos);
  std::printf("  copia TCP simple:       %8.1f MB/s (%.2f s)\n", mb / plano, plano);
  std::printf("  razón trozos / simple:  %8.2f\n", plano / trozos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
