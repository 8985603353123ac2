/*
 * Carries protocol messages over a stream socket as frames: a four-byte big-endian length that
 * counts the class byte and the payload, then the class, then the payload. A channel starts in
 * plain form; each side exchanges one Apreton, derives two keys from the SPAKE2 result and seals
 * its writer and reader with opposite ones. From then on each direction counts its own sealed
 * frames, and the counter is not transmitted, so frames must be opened in the order they were
 * sealed. The writer and the reader own separate duplicates of the caller's socket and reuse their
 * buffers from frame to frame.
 */
#include "nucleo/canal.h"

#include <sodium.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "nucleo/etiquetas.h"
#include "nucleo/hkdf.h"
#include "nucleo/spake2.h"

namespace nucleo::canal {
namespace {

// libsodium gets tags, nonces and keys as bare pointers, so a size that differed here would make
// it read or write past their ends.
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == LARGO_SELLO);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == secreto::Llave::LARGO);

// Each write call passes at most this much.
constexpr std::size_t ESCRITURA_MAXIMA = INT32_MAX;


void poner_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The bulk field's size, so the frame buffer is allocated once at its final size.
std::size_t largo_previsto(const Mensaje& m) {
  // These are estimates for `reserve`; one that is too small costs a reallocation and nothing
  // else.
  if (auto* c = std::get_if<protocolo::Cuadro>(&m)) return c->jpeg.size() + 1;
  if (auto* v = std::get_if<protocolo::Video>(&m)) return v->datos.size() + 2;
  if (auto* t = std::get_if<protocolo::Trozo>(&m)) return t->datos.size() + 5;
  if (auto* p = std::get_if<protocolo::Portapapeles>(&m)) return p->texto.size() + 1;
  return 64;
}

void cerrar(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // The mark makes a second call do nothing; the system may already have given the old number to
    // another file.
    fd = -1;
  }
}

Resultado<int> duplicar(int socket) {
  // Close-on-exec is set in the same call, so a program started meanwhile by another thread cannot
  // inherit the descriptor. The duplicate still refers to the same socket, so time-outs and
  // shutdown act on all of them.
  int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_de_sistema());
  return fd;
}

std::span<const std::uint8_t> sv(std::string_view s) { return bytes_de(s); }

ErrorNucleo apreton_invalido() { return ErrorNucleo::protocolo("apretón inválido"); }

ErrorNucleo se_esperaba_apreton(const Mensaje& m) {
  return ErrorNucleo::protocolo(fmt::format("se esperaba el apretón: {}", protocolo::depurar(m)));
}

Resultado<spake2::Spake2> iniciar_spake2(spake2::Lado lado, std::span<const std::uint8_t> clave) {
  // The viewer's identity comes first whichever side is calling: both ends must give the
  // identities in the same order to reach the same key.
  return spake2::Spake2::iniciar(lado, clave, sv(etiquetas::IDENTIDAD_VISOR),
                                 sv(etiquetas::IDENTIDAD_ANFITRION));
}

// Opens a sealed payload where it lies: gives the plaintext's length, at the front. The
// counter advances first, so it moves on even when opening fails.
Resultado<std::size_t> abrir_en_sitio(const secreto::Llave& llave, std::uint64_t& contador,
                                      std::span<std::uint8_t> sellado) {
  const auto nonce = nonce_de(contador++);
  // Without this test the subtraction below would wrap for a payload shorter than the tag.
  if (sellado.size() < LARGO_SELLO) return std::unexpected(ErrorNucleo::llave_distinta());
  const std::size_t largo = sellado.size() - LARGO_SELLO;
  // The tag is checked (in constant time) before anything is decrypted in place.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          sellado.data(), nullptr, sellado.data(), largo, sellado.data() + largo, nullptr, 0,
          nonce.data(), llave.data()) != 0) {
    return std::unexpected(ErrorNucleo::llave_distinta());
  }
  return largo;
}

Resultado<void> terminar_y_sellar(Canal& c, spake2::Spake2& s, const Bytes& parte, Papel papel) {
  // No confirmation message follows, so two different passwords are not noticed here: both sides
  // end up with different keys, and the first sealed frame fails to open with `llave_distinta`.
  std::optional<secreto::Llave> clave = s.terminar(parte);
  if (!clave) return std::unexpected(apreton_invalido());
  sellar(c, derivar_llaves(*clave), papel);
  return {};
}

}  // namespace

Bytes codificar_trama(const Trama& t) {
  Bytes b(CABECERA_TRAMA + t.payload.size());
  // The length counts the class byte but not itself: a payload of 3 bytes announces 4 and takes 8
  // on the wire.
  poner_u32(b.data(), static_cast<std::uint32_t>(t.payload.size() + 1));
  b[4] = t.clase;
  std::copy(t.payload.begin(), t.payload.end(), b.begin() + CABECERA_TRAMA);
  return b;
}

// Each direction gets its own key through a different label. Both counters start at 0, so with one
// shared key the two sides would encrypt different messages under the same nonce.
Llaves derivar_llaves(const secreto::Llave& clave_spake2) {
  const secreto::Llave prk = hkdf::extraer(sv(etiquetas::SAL), clave_spake2.bytes());
  Llaves llaves;
  hkdf::expandir(prk, sv(etiquetas::INFO_VISOR_A_ANFITRION),
                 {llaves.visor_a_anfitrion.data(), secreto::Llave::LARGO});
  hkdf::expandir(prk, sv(etiquetas::INFO_ANFITRION_A_VISOR),
                 {llaves.anfitrion_a_visor.data(), secreto::Llave::LARGO});
  return llaves;
}

std::array<std::uint8_t, 12> nonce_de(std::uint64_t contador) {
  std::array<std::uint8_t, 12> n{};
  // The first four bytes stay zero and the counter fills the other eight, highest byte first.
  // Counter 258 gives 1 in n[10] and 2 in n[11].
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(contador >> (56 - 8 * i));
  return n;
}

// ---- writer ----

Escritor::Escritor(Escritor&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      sellado_(o.sellado_),
      llave_(o.llave_),
      contador_(o.contador_),
      trama_(std::move(o.trama_)) {
  // The key was copied, not moved, so the source's copy is wiped here. The counter travels with
  // the key, since starting again at 0 under the same key would repeat nonces.
  secreto::borrar(o.llave_.data(), o.llave_.size());
  o.sellado_ = false;
}

Escritor& Escritor::operator=(Escritor&& o) noexcept {
  // Without this test, assigning a writer to itself would close its socket and wipe its key.
  if (this != &o) {
    cerrar(fd_);
    fd_ = std::exchange(o.fd_, -1);
    sellado_ = std::exchange(o.sellado_, false);
    llave_ = o.llave_;
    secreto::borrar(o.llave_.data(), o.llave_.size());
    contador_ = o.contador_;
    trama_ = std::move(o.trama_);
  }
  return *this;
}

Escritor::~Escritor() { cerrar(fd_); }

void Escritor::sellar(const secreto::Llave& llave) {
  llave_ = llave;  // the earlier key is overwritten in place
  sellado_ = true;
  // Starting again at 0 is right only with a fresh key, and the other side's reader must change
  // keys at the same point of the stream.
  contador_ = 0;
}

Resultado<void> enviar_mensaje(Escritor& e, const Mensaje& m) {
  // A Rechazo goes out in plain form even on a sealed channel, and `recibir_mensaje` makes the
  // matching exception. It does not use up a counter value. No lock is taken in this function, so
  // threads that share a writer must take turns, or their frames and counters would mix.
  const bool sellar = e.sellado_ && !std::holds_alternative<protocolo::Rechazo>(m);
  Bytes& trama = e.trama_;
  trama.clear();
  trama.reserve(CABECERA_TRAMA + largo_previsto(m) + (sellar ? LARGO_SELLO : 0));
  // Room for the header is left at the front and filled in once the encoded length is known, so
  // the message is encoded, sealed and sent from one buffer.
  trama.resize(CABECERA_TRAMA);
  if (auto r = protocolo::codificar_en(trama, m); !r) return r;
  const std::size_t largo_mensaje = trama.size() - CABECERA_TRAMA;
  const std::size_t largo_payload = largo_mensaje + (sellar ? LARGO_SELLO : 0);
  // The limit is checked before the counter advances and before a byte is sent, so after this
  // error, or a failed encoding, the channel can still carry the next message.
  if (largo_payload + 1 > LARGO_MAXIMO) {
    return std::unexpected(ErrorNucleo::protocolo(
        fmt::format("mensaje demasiado largo para una trama: {} bytes", largo_payload)));
  }
  poner_u32(trama.data(), static_cast<std::uint32_t>(largo_payload + 1));
  trama[4] = sellar ? CLASE_SELLADA : CLASE_PLANA;
  if (sellar) {
    const auto nonce = nonce_de(e.contador_++);
    // Growing for the tag may move the buffer, so `texto` is taken only afterwards. The ciphertext
    // then replaces the plaintext and the tag lands right behind it.
    trama.resize(CABECERA_TRAMA + largo_payload);
    std::uint8_t* texto = trama.data() + CABECERA_TRAMA;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(texto, texto + largo_mensaje, nullptr,
                                                       texto, largo_mensaje, nullptr, 0,
                                                       nullptr, nonce.data(), e.llave_.data());
  }

  const std::uint8_t* p = trama.data();
  std::size_t resto = trama.size();
  // One call may accept only part of the frame. If a later call fails, the other side is left with
  // a piece of a frame and cannot find where the next one starts, so the connection is of no
  // further use.
  while (resto > 0) {
    const ssize_t n = ::send(e.fd_, p, std::min(resto, ESCRITURA_MAXIMA), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A connection the other side reset answers a write with EPIPE once the reset has been
      // reported: it is the same cut.
      if (errno == EPIPE) {
        return std::unexpected(ErrorNucleo::red(std::make_error_code(std::errc::connection_reset)));
      }
      return std::unexpected(error_de_sistema());
    }
    // Treated as a failure because retrying without progress could loop forever.
    if (n == 0) return std::unexpected(ErrorNucleo::red("la conexión no aceptó más datos"));
    p += n;
    resto -= static_cast<std::size_t>(n);
  }
  return {};
}

// ---- reader ----

Lector::Lector(int fd) : fd_(fd), bufer_(new std::uint8_t[BUFER_LECTURA]) {}

// The buffer may already hold the start of later frames, so the unread range moves along with it.
// The source is left with an empty range, since it no longer has a buffer to read from.
Lector::Lector(Lector&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      sellado_(o.sellado_),
      llave_(o.llave_),
      contador_(o.contador_),
      bufer_(std::move(o.bufer_)),
      inicio_(std::exchange(o.inicio_, 0)),
      fin_(std::exchange(o.fin_, 0)),
      trama_(std::move(o.trama_)),
      capacidad_trama_(std::exchange(o.capacidad_trama_, 0)) {
  secreto::borrar(o.llave_.data(), o.llave_.size());
  o.sellado_ = false;
}

Lector& Lector::operator=(Lector&& o) noexcept {
  if (this != &o) {
    cerrar(fd_);
    fd_ = std::exchange(o.fd_, -1);
    sellado_ = std::exchange(o.sellado_, false);
    llave_ = o.llave_;
    secreto::borrar(o.llave_.data(), o.llave_.size());
    contador_ = o.contador_;
    bufer_ = std::move(o.bufer_);
    inicio_ = std::exchange(o.inicio_, 0);
    fin_ = std::exchange(o.fin_, 0);
    trama_ = std::move(o.trama_);
    capacidad_trama_ = std::exchange(o.capacidad_trama_, 0);
  }
  return *this;
}

Lector::~Lector() { cerrar(fd_); }

void Lector::sellar(const secreto::Llave& llave) {
  // Only the key state changes: bytes already read ahead stay in the buffer and are opened with
  // the new key when their turn comes.
  llave_ = llave;
  sellado_ = true;
  contador_ = 0;
}

Resultado<void> Lector::poner_espera(std::optional<std::chrono::milliseconds> espera) {
  return poner_espera_lectura(fd_, espera);
}

// Hands out what is buffered first and touches the socket only when the buffer is empty, which
// keeps the bytes in order on both paths below. The time-out applies to each `recv`, not to the
// whole piece. Bytes taken before a failure are not put back, so after an error in mid-frame the
// reader no longer stands at a frame boundary.
Resultado<void> Lector::leer_exacto(std::uint8_t* destino, std::size_t largo) {
  while (largo > 0) {
    if (inicio_ < fin_) {
      const std::size_t n = std::min(largo, fin_ - inicio_);
      std::memcpy(destino, bufer_.get() + inicio_, n);
      inicio_ += n;
      destino += n;
      largo -= n;
      continue;
    }
    // A piece as large as the buffer goes straight to its place; smaller ones refill it.
    const bool directo = largo >= BUFER_LECTURA;
    std::uint8_t* hacia = directo ? destino : bufer_.get();
    const ssize_t n = ::recv(fd_, hacia, directo ? largo : BUFER_LECTURA, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The receive time-out ran out: a time-out, not "resource temporarily unavailable".
        return std::unexpected(ErrorNucleo{ErrorNucleo::Tipo::Red, "se agotó el tiempo de espera",
                                           std::make_error_code(std::errc::timed_out)});
      }
      return std::unexpected(error_de_sistema());
    }
    if (n == 0) return std::unexpected(ErrorNucleo::red("el otro equipo cerró la conexión"));
    if (directo) {
      destino += n;
      largo -= static_cast<std::size_t>(n);
    } else {
      // Everything buffered has been handed out by now, so refilling from the start loses nothing;
      // the next turn of the loop copies from here.
      inicio_ = 0;
      fin_ = static_cast<std::size_t>(n);
    }
  }
  return {};
}

// The payload is decoded where it lies, in one of the reader's two buffers. The next call may
// overwrite or replace either, so whatever still refers to those bytes must be used or copied
// before then.
Resultado<Mensaje> recibir_mensaje(Lector& l) {
  std::uint8_t cabecera[CABECERA_TRAMA];
  if (auto r = l.leer_exacto(cabecera, 4); !r) return std::unexpected(r.error());
  const std::uint32_t largo = (std::uint32_t{cabecera[0]} << 24) |
                              (std::uint32_t{cabecera[1]} << 16) |
                              (std::uint32_t{cabecera[2]} << 8) | std::uint32_t{cabecera[3]};
  // Judged before anything is allocated or awaited for the payload. LARGO_MINIMO must stay at
  // least 1, or `largo - 1` below would wrap.
  if (largo < LARGO_MINIMO || largo > LARGO_MAXIMO) {
    return std::unexpected(ErrorNucleo::protocolo(fmt::format("largo imposible: {}", largo)));
  }
  if (auto r = l.leer_exacto(cabecera + 4, 1); !r) return std::unexpected(r.error());
  const std::size_t total = largo - 1;
  std::span<std::uint8_t> payload;
  if (l.fin_ - l.inicio_ >= total) {
    // A frame that came whole in the last read is opened where that read put it.
    payload = {l.bufer_.get() + l.inicio_, total};
    l.inicio_ += total;
  } else {
    // The payload grows as its bytes arrive: a header alone, before any handshake too, must
    // not cost the whole 16 MiB it may announce. What is already here, in our buffer or the
    // socket's, is taken at once, so a frame that came whole needs at most one allocation, and
    // none once the buffer has held a frame as large.
    std::size_t hecho = 0;
    while (hecho < total) {
      std::size_t hasta = total;
      // Growth in steps applies only when the frame exceeds the buffer already owned and more than
      // PRIMER_TRAMO is still to come; otherwise the rest is read in one go.
      if (total > l.capacidad_trama_ && total - hecho > PRIMER_TRAMO) {
        int en_socket = 0;
        // A failed query counts as nothing waiting: the buffer then grows in smaller steps, but
        // the frame is still read.
        if (::ioctl(l.fd_, FIONREAD, &en_socket) != 0 || en_socket < 0) en_socket = 0;
        const std::size_t llegado = l.fin_ - l.inicio_ + static_cast<std::size_t>(en_socket);
        // The next target is the largest of double what is done, all that has arrived, the first
        // step and the buffer already owned, but at most the frame. With 100,000 bytes done and
        // 300,000 waiting of 1,000,000 it is 400,000, unless PRIMER_TRAMO or the present capacity
        // is larger.
        hasta = std::min(total, std::max({hecho * 2, hecho + llegado, PRIMER_TRAMO, l.capacidad_trama_}));
      }
      if (hasta > l.capacidad_trama_) {
        std::unique_ptr<std::uint8_t[]> mayor(new std::uint8_t[hasta]);
        // Only the part of this frame already read is carried over; what the old buffer held
        // beyond it is left from earlier frames.
        if (hecho) std::memcpy(mayor.get(), l.trama_.get(), hecho);
        l.trama_ = std::move(mayor);
        l.capacidad_trama_ = hasta;
      }
      if (auto r = l.leer_exacto(l.trama_.get() + hecho, hasta - hecho); !r) {
        return std::unexpected(r.error());
      }
      hecho = hasta;
    }
    payload = {l.trama_.get(), total};
  }

  switch (const std::uint8_t clase = cabecera[4]) {
    case CLASE_PLANA: {
      auto m = protocolo::decodificar_prestado(payload);
      // The message has to be decoded first to learn whether it is a Rechazo, the one kind still
      // accepted in plain form once sealed. A decoding error passes through as it is.
      if (m && l.sellado_ && !std::holds_alternative<protocolo::Rechazo>(*m)) {
        return std::unexpected(ErrorNucleo::protocolo("mensaje sin sellar"));
      }
      return m;
    }
    case CLASE_SELLADA: {
      // Before the handshake there is no key to open it with, and the counter must not advance.
      if (!l.sellado_) {
        return std::unexpected(ErrorNucleo::protocolo("mensaje sellado antes del apretón"));
      }
      auto abierto = abrir_en_sitio(l.llave_, l.contador_, payload);
      if (!abierto) return std::unexpected(abierto.error());
      return protocolo::decodificar_prestado(payload.first(*abierto));
    }
    default:
      return std::unexpected(
          ErrorNucleo::protocolo(fmt::format("clase de mensaje desconocida: {}", clase)));
  }
}

Resultado<Bytes> abrir_sellado(const secreto::Llave& llave, std::uint64_t& contador,
                               Bytes sellado) {
  // `sellado` is this function's own copy, so it can be decrypted in place and then cut by the
  // length of the tag.
  auto largo = abrir_en_sitio(llave, contador, sellado);
  if (!largo) return std::unexpected(largo.error());
  sellado.resize(*largo);
  return sellado;
}

// ---- the channel ----

Resultado<Canal> crear_canal(int socket) {
  // Runs before the first key object of the channel is made.
  secreto::preparar();
  auto para_escribir = duplicar(socket);
  if (!para_escribir) return std::unexpected(para_escribir.error());
  Escritor escritor(*para_escribir);  // closes it if the second duplicate fails
  auto para_leer = duplicar(socket);
  if (!para_leer) return std::unexpected(para_leer.error());
  return Canal{std::move(escritor), Lector(*para_leer)};
}

void sellar(Canal& c, const Llaves& llaves, Papel papel) {
  // The two roles take the keys crosswise: what the viewer writes with is what the host reads
  // with. Sealing both ends with the same role would make every sealed frame fail to open.
  const bool visor = papel == Papel::Visor;
  c.escritor.sellar(visor ? llaves.visor_a_anfitrion : llaves.anfitrion_a_visor);
  c.lector.sellar(visor ? llaves.anfitrion_a_visor : llaves.visor_a_anfitrion);
}

Resultado<void> poner_espera_lectura(int socket, std::optional<std::chrono::milliseconds> espera) {
  timeval tv{};
  if (espera) {
    // A zero `timeval` means waiting without limit, which is what no value asks for, so a wait of
    // 0 or less is raised to 1 ms. 1500 ms becomes 1 s and 500,000 µs.
    const auto ms = std::max<std::chrono::milliseconds::rep>(espera->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(error_de_sistema());
  }
  return {};
}

// Acts on the socket itself and so on every duplicate: a `recv` blocked in another thread returns.
// The descriptors stay open until their owners close them.
void apagar(int socket) { ::shutdown(socket, SHUT_RDWR); }

// ---- the handshake ----

Resultado<void> negociar_como_visor(Canal& c, std::span<const std::uint8_t> clave) {
  // The viewer speaks first and the host answers; if both waited for the other's Apreton, neither
  // would get on.
  auto s = iniciar_spake2(spake2::Lado::A, clave);
  if (!s) return std::unexpected(s.error());
  const auto& mio = s->mensaje();
  if (auto r = enviar_mensaje(c.escritor, protocolo::Apreton{protocolo::VERSION,
                                                             Bytes(mio.begin(), mio.end())});
      !r) {
    return r;
  }
  auto respuesta = recibir_mensaje(c.lector);
  if (!respuesta) return std::unexpected(respuesta.error());
  // A refusal is looked for first, so that the host's reason reaches the caller instead of a
  // complaint about an unexpected message.
  if (auto* rechazo = std::get_if<protocolo::Rechazo>(&*respuesta)) {
    return std::unexpected(ErrorNucleo::rechazado(rechazo->motivo));
  }
  auto* apreton = std::get_if<protocolo::Apreton>(&*respuesta);
  if (!apreton) return std::unexpected(se_esperaba_apreton(*respuesta));
  if (apreton->version != protocolo::VERSION) {
    return std::unexpected(ErrorNucleo::rechazado(std::string(TEXTO_VERSIONES_DISTINTAS)));
  }
  return terminar_y_sellar(c, *s, apreton->parte, Papel::Visor);
}

Resultado<void> negociar_como_anfitrion(Canal& c, std::span<const std::uint8_t> clave) {
  auto llegada = recibir_mensaje(c.lector);
  if (!llegada) return std::unexpected(llegada.error());
  auto* apreton = std::get_if<protocolo::Apreton>(&*llegada);
  if (!apreton) return std::unexpected(se_esperaba_apreton(*llegada));
  // The version is judged before SPAKE2 starts, so a viewer of another version gets a refusal and
  // no handshake part.
  if (apreton->version != protocolo::VERSION) {
    // The viewer may not be able to read anything else of ours, so the refusal is all it
    // gets; whether it arrives changes nothing here.
    (void)enviar_mensaje(c.escritor, protocolo::Rechazo{std::string(TEXTO_VERSIONES_DISTINTAS)});
    return std::unexpected(ErrorNucleo::rechazado(std::string(TEXTO_VERSIONES_DISTINTAS)));
  }
  auto s = iniciar_spake2(spake2::Lado::B, clave);
  if (!s) return std::unexpected(s.error());
  const auto& mio = s->mensaje();
  if (auto r = enviar_mensaje(c.escritor, protocolo::Apreton{protocolo::VERSION,
                                                             Bytes(mio.begin(), mio.end())});
      !r) {
    return r;
  }
  // Sealing comes after our own Apreton has gone out: sealed, it would be refused by a viewer that
  // has no key yet. The viewer's part is still intact here, because sending uses the writer's
  // buffer and nothing was received in between.
  return terminar_y_sellar(c, *s, apreton->parte, Papel::Anfitrion);
}

}  // namespace nucleo::canal
