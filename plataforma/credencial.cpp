#include "plataforma/credencial.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "plataforma/carpetas.h"
#include "plataforma/descriptor.h"

namespace plataforma {

namespace fs = std::filesystem;

namespace {

// The sealed file: this mark, a random nonce, then the XChaCha20-Poly1305 output.
constexpr std::string_view MARCA = "BTC1";
constexpr std::size_t LARGO_CLAVE = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t LARGO_NONCE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t LARGO_ETIQUETA = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Requests are at most 16384 bytes, so anything much larger is not ours.
constexpr off_t MAXIMO_ARCHIVO = 1 << 20;
constexpr const char* TEMPORAL_CREDENCIAL = "credencial.bin.nuevo";
constexpr const char* TEMPORAL_CLAVE = "clave-maquina.bin.nueva";

struct Clave {
  std::array<unsigned char, LARGO_CLAVE> bytes{};
  ~Clave() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool preparar_sodio() { return sodium_init() >= 0; }

// The machine id (its 32 hex digits), or an empty text on a machine that has none.
std::string id_de_maquina() {
  Descriptor d(::open("/etc/machine-id", O_RDONLY | O_CLOEXEC));
  if (!d) return {};
  char buf[64];
  ssize_t n = ::read(d.get(), buf, sizeof buf);
  if (n < 32) return {};
  return std::string(buf, 32);
}

std::string datos_asociados() {
  std::string ad(MARCA);
  ad += id_de_maquina();
  return ad;
}

// Reads a whole regular file of this user, not reached through a link; a `privado` one must
// also be closed to everybody else. Nothing otherwise.
std::optional<std::string> leer_archivo_propio(int carpeta, const char* nombre, bool privado) {
  Descriptor d(::openat(carpeta, nombre, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return std::nullopt;
  struct stat st {};
  if (::fstat(d.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (privado && (st.st_mode & 077) != 0) || st.st_size > MAXIMO_ARCHIVO)
    return std::nullopt;
  return leer_todo(d.get(), static_cast<std::size_t>(MAXIMO_ARCHIVO));
}

std::optional<Clave> leer_clave(int carpeta) {
  auto texto = leer_archivo_propio(carpeta, ARCHIVO_CLAVE_MAQUINA, true);
  if (!texto || texto->size() != LARGO_CLAVE) {
    if (texto) sodium_memzero(texto->data(), texto->size());
    return std::nullopt;
  }
  Clave c;
  std::copy(texto->begin(), texto->end(), c.bytes.begin());
  sodium_memzero(texto->data(), texto->size());
  return c;
}

// Writes `bytes` to `nombre` through a temporary 0600 file in the same folder; with
// `reemplazar` false an existing file is left alone (EEXIST).
std::expected<void, int> escribir_archivo(int carpeta, const char* temporal, const char* nombre,
                                          std::string_view bytes, bool reemplazar) {
  ::unlinkat(carpeta, temporal, 0);
  Descriptor d(::openat(carpeta, temporal, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!d) return std::unexpected(errno);
  auto fallar = [&](int e) {
    d.cerrar();
    ::unlinkat(carpeta, temporal, 0);
    return std::unexpected(e);
  };
  std::size_t hecho = 0;
  while (hecho < bytes.size()) {
    ssize_t n = ::write(d.get(), bytes.data() + hecho, bytes.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fallar(n < 0 ? errno : EIO);
    hecho += static_cast<std::size_t>(n);
  }
  if (::fsync(d.get()) != 0) return fallar(errno);
  if (int e = d.cerrar(); e != 0) return fallar(e);
  const unsigned banderas = reemplazar ? 0 : RENAME_NOREPLACE;
  if (::renameat2(carpeta, temporal, carpeta, nombre, banderas) != 0) {
    const int e = errno;
    ::unlinkat(carpeta, temporal, 0);
    return std::unexpected(e);
  }
  ::fsync(carpeta);
  return {};
}

// The machine key; made when there is none, and made anew when the one there cannot be used
// (whatever it sealed cannot be read anyway).
std::expected<Clave, int> clave_para_sellar(int carpeta) {
  if (auto c = leer_clave(carpeta)) return std::move(*c);
  Clave nueva;
  randombytes_buf(nueva.bytes.data(), nueva.bytes.size());
  std::string_view bytes(reinterpret_cast<const char*>(nueva.bytes.data()), nueva.bytes.size());
  if (auto r = escribir_archivo(carpeta, TEMPORAL_CLAVE, ARCHIVO_CLAVE_MAQUINA, bytes, true); !r)
    return std::unexpected(r.error());
  return nueva;
}

}  // namespace

std::optional<std::string> leer_credencial(const std::optional<fs::path>& ruta) {
  if (!ruta || !preparar_sodio()) return std::nullopt;
  auto carpeta = abrir_carpeta_propia(*ruta, std::nullopt);
  if (!carpeta) return std::nullopt;
  auto sellado = leer_archivo_propio(carpeta->get(), ARCHIVO_CREDENCIAL, false);
  if (!sellado || sellado->size() < MARCA.size() + LARGO_NONCE + LARGO_ETIQUETA ||
      !sellado->starts_with(MARCA))
    return std::nullopt;
  auto clave = leer_clave(carpeta->get());
  if (!clave) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sellado->data() + MARCA.size());
  const auto* cifrado = nonce + LARGO_NONCE;
  const std::size_t largo_cifrado = sellado->size() - MARCA.size() - LARGO_NONCE;
  const std::string ad = datos_asociados();
  std::string claro(largo_cifrado - LARGO_ETIQUETA, '\0');
  unsigned long long largo_claro = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(claro.data()), &largo_claro, nullptr, cifrado,
          largo_cifrado, reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce,
          clave->bytes.data()) != 0)
    return std::nullopt;
  claro.resize(largo_claro);
  return claro;
}

std::expected<void, int> guardar_credencial(const std::optional<fs::path>& ruta,
                                            std::string_view contenido) {
  if (!ruta) return std::unexpected(ENOENT);
  if (!preparar_sodio()) return std::unexpected(EIO);
  auto carpeta = abrir_carpeta_propia(*ruta, mode_t{0700});
  if (!carpeta) return std::unexpected(carpeta.error());
  auto clave = clave_para_sellar(carpeta->get());
  if (!clave) return std::unexpected(clave.error());

  std::string sellado(MARCA);
  sellado.resize(MARCA.size() + LARGO_NONCE + contenido.size() + LARGO_ETIQUETA);
  auto* nonce = reinterpret_cast<unsigned char*>(sellado.data() + MARCA.size());
  randombytes_buf(nonce, LARGO_NONCE);
  const std::string ad = datos_asociados();
  unsigned long long largo = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + LARGO_NONCE, &largo, reinterpret_cast<const unsigned char*>(contenido.data()),
      contenido.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      nonce, clave->bytes.data());
  return escribir_archivo(carpeta->get(), TEMPORAL_CREDENCIAL, ARCHIVO_CREDENCIAL, sellado, true);
}

void borrar_credencial(const std::optional<fs::path>& ruta) {
  if (!ruta) return;
  auto carpeta = abrir_carpeta_propia(*ruta, std::nullopt);
  if (!carpeta) return;
  ::unlinkat(carpeta->get(), ARCHIVO_CREDENCIAL, 0);
}

namespace {

// Calls `f(clave, valor)` for each line with "=", in order.
template <typename F>
void recorrer_lineas(std::string_view texto, F&& f) {
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fin = texto.find('\n', inicio);
    const bool ultima = fin == std::string_view::npos;
    std::string_view linea = texto.substr(inicio, ultima ? std::string_view::npos : fin - inicio);
    if (!ultima && linea.ends_with('\r')) linea.remove_suffix(1);
    if (auto igual = linea.find('='); igual != std::string_view::npos)
      f(linea.substr(0, igual), linea.substr(igual + 1));
    if (ultima) break;
    inicio = fin + 1;
  }
}

}  // namespace

bool tiene_entrada(std::string_view texto, std::string_view clave) {
  bool hay = false;
  recorrer_lineas(texto, [&](std::string_view k, std::string_view) { hay = hay || k == clave; });
  return hay;
}

std::optional<std::string_view> valor_de_entrada(std::string_view texto, std::string_view clave) {
  std::optional<std::string_view> valor;
  recorrer_lineas(texto, [&](std::string_view k, std::string_view v) {
    if (k == clave) valor = v;
  });
  return valor;
}

}  // namespace plataforma
