// Sealed channel throughput against the raw AEAD it is built on.
//
// For 64 KiB and 1 MiB Trozo messages: a sender thread seals and writes them through a
// Canal over a loopback TCP pair while this thread reads and opens them; beside it, libsodium's
// ChaCha20-Poly1305 (IETF) seals the same buffer in place on one core, encryption alone. Each
// end of the channel does one AEAD pass on its own thread, so that is the most the channel can
// move. Prints MB/s of both and their ratio; the goal is 90 % at both sizes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "nucleo/canal.h"
#include "plataforma/hilos.h"

namespace {

using namespace nucleo;
using Reloj = std::chrono::steady_clock;

// Bytes moved per measurement, and measurements per figure (the best one counts, which
// keeps the figures steady on a busy machine); a few seconds in all.
constexpr std::size_t VOLUMEN = 128u << 20;
constexpr int RONDAS = 3;

[[noreturn]] void morir(const char* que) {
  std::perror(que);
  std::exit(1);
}

std::pair<int, int> par_loopback() {
  int escucha = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (escucha < 0 || ::bind(escucha, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(escucha, 1) != 0 ||
      ::getsockname(escucha, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    morir("escucha");
  }
  int cliente = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cliente < 0 || ::connect(cliente, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    morir("connect");
  }
  int servidor = ::accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC);
  if (servidor < 0) morir("accept");
  ::close(escucha);
  return {cliente, servidor};
}

double mb_por_segundo(std::size_t bytes, Reloj::duration d) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(d).count() / 1e6;
}

double medir_canal(std::size_t largo) {
  auto [a, b] = par_loopback();
  auto visor = canal::crear_canal(a);
  auto anfitrion = canal::crear_canal(b);
  if (!visor || !anfitrion) morir("crear_canal");
  canal::Llaves llaves;
  randombytes_buf(llaves.visor_a_anfitrion.data(), secreto::Llave::LARGO);
  randombytes_buf(llaves.anfitrion_a_visor.data(), secreto::Llave::LARGO);
  canal::sellar(*visor, llaves, canal::Papel::Visor);
  canal::sellar(*anfitrion, llaves, canal::Papel::Anfitrion);

  const protocolo::Mensaje trozo = protocolo::Trozo{1, protocolo::Bytes(largo, 0x5A)};
  const std::size_t veces = VOLUMEN / largo;
  const auto inicio = Reloj::now();
  std::thread envio = plataforma::lanzar_hilo("tolva-envio", [&] {
    for (std::size_t i = 0; i < veces; ++i) {
      if (!canal::enviar_mensaje(visor->escritor, trozo)) morir("enviar_mensaje");
    }
  });
  for (std::size_t i = 0; i < veces; ++i) {
    auto m = canal::recibir_mensaje(anfitrion->lector);
    if (!m || std::get<protocolo::Trozo>(*m).datos.size() != largo) morir("recibir_mensaje");
  }
  const auto fin = Reloj::now();
  envio.join();
  ::close(a);
  ::close(b);
  return mb_por_segundo(veces * largo, fin - inicio);
}

double medir_aead(std::size_t largo) {
  protocolo::Bytes datos(largo, 0x5A);
  unsigned char llave[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  unsigned char sello[crypto_aead_chacha20poly1305_ietf_ABYTES];
  crypto_aead_chacha20poly1305_ietf_keygen(llave);
  const std::size_t veces = VOLUMEN / largo;
  const auto inicio = Reloj::now();
  for (std::size_t i = 0; i < veces; ++i) {
    nonce[11] = static_cast<unsigned char>(i);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(datos.data(), sello, nullptr,
                                                       datos.data(), largo, nullptr, 0, nullptr,
                                                       nonce, llave);
  }
  const auto fin = Reloj::now();
  sodium_memzero(llave, sizeof llave);
  return mb_por_segundo(veces * largo, fin - inicio);
}

}  // namespace

int main() {
  if (sodium_init() < 0) morir("sodium_init");
  bool cumple = true;
  for (std::size_t largo : {std::size_t{64} << 10, std::size_t{1} << 20}) {
    double aead = 0;
    double sellado = 0;
    for (int i = 0; i < RONDAS; ++i) {  // alternated, so both see the same machine
      aead = std::max(aead, medir_aead(largo));
      sellado = std::max(sellado, medir_canal(largo));
    }
    const double proporcion = sellado / aead * 100;
    std::printf(
        "%5zu KiB: canal sellado %8.1f MB/s, cifrado ChaCha20-Poly1305 en un núcleo %8.1f MB/s, "
        "proporción %5.1f %%\n",
        largo >> 10, sellado, aead, proporcion);
    cumple = cumple && proporcion >= 90;
  }
  std::printf("objetivo (canal >= 90 %% del cifrado a 64 KiB y a 1 MiB): %s\n",
              cumple ? "cumplido" : "NO cumplido");
  return 0;
}
