#include "encuentro/directa/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "encuentro/directa/candidatos.h"
#include "encuentro/directa/quic_interno.h"
#include "encuentro/directa/quic_tls.h"

namespace encuentro::directa {

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::steady_clock;

namespace {

// Length of every connection ID this side issues; the short-header routing relies on it.
constexpr std::size_t kLargoCid = 16;
// QUIC carries TLS 1.3 only, with the ciphers QUIC defines, and no middlebox compatibility.
constexpr char kPrioridad[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
// Bytes a send stream keeps (unsent plus unacknowledged) before a write waits.
constexpr std::uint64_t kMaxPendiente = 4u << 20;
// Largest piece one write takes at a time.
constexpr std::size_t kMaxTrozo = 64 * 1024;
constexpr std::size_t kMaxDatagrama = 65536;
constexpr int kBufferSocket = 4 << 20;
// Datagrams taken in one go after a receive completes.
constexpr int kRafaga = 64;
// Receive buffers one system call fills; each may hold a run of datagrams the kernel joined.
constexpr std::size_t kLote = 16;
// Packets of one connection sent with one system call: as many as fit in one UDP
// segmentation run (64 segments, under 64 KiB in all).
constexpr std::size_t kPaquetesRafaga = 64;
constexpr std::size_t kBytesRafaga = 65000;
// Incoming connections held at once while the accepting side waits for the one that proves
// its token; Initials past it are dropped, so a flood cannot make a connection (and a TLS
// session) each.
constexpr std::size_t kMaxEntrantes = 64;

ngtcp2_tstamp marca(steady_clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
ngtcp2_tstamp ahora() { return marca(steady_clock::now()); }
ngtcp2_duration duracion(TiemposQuic::ms d) {
  return static_cast<ngtcp2_duration>(std::chrono::nanoseconds(d).count());
}

void aleatorio(std::uint8_t* p, std::size_t n) {
  // GnuTLS's generator does not fail once the library is up; a failure would leave
  // predictable IDs, so it ends the process.
  if (gnutls_rnd(GNUTLS_RND_NONCE, p, n) < 0) std::abort();
}

std::string clave(const std::uint8_t* d, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(d), n);
}

bool misma_direccion(const ngtcp2_addr& a, const ngtcp2_addr& b) {
  return a.addrlen == b.addrlen && std::memcmp(a.addr, b.addr, a.addrlen) == 0;
}

std::error_code sin_conexion() { return std::make_error_code(std::errc::not_connected); }
std::error_code conexion_rota() { return std::make_error_code(std::errc::connection_reset); }

}  // namespace

// The wake-up point of every coroutine waiting on the endpoint's strand: each wait is a
// timer of its own that a notice cancels. Waiters look at their condition again after
// waking, so a notice never needs to say what happened.
class Avisos {
 public:
  enum class Motivo { Aviso, Plazo, Cancelado };

  asio::awaitable<Motivo> esperar(Instante limite) {
    asio::steady_timer t(co_await asio::this_coro::executor, limite);
    esperando_.push_back(&t);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(esperando_, &t);
    auto estado = co_await asio::this_coro::cancellation_state;
    if (estado.cancelled() != asio::cancellation_type::none) co_return Motivo::Cancelado;
    co_return ec ? Motivo::Aviso : Motivo::Plazo;
  }

  void avisar() {
    for (auto* t : esperando_) t->cancel();
  }

 private:
  std::vector<asio::steady_timer*> esperando_;
};

namespace {

// The send side of our stream. ngtcp2 keeps pointers into the data until the peer
// acknowledges it, so the pieces stay put until then.
struct Envio {
  std::deque<std::vector<std::uint8_t>> trozos;
  std::uint64_t base = 0;        // stream offset of trozos.front()[0]
  std::uint64_t total = 0;       // offset after the last byte written
  std::uint64_t entregado = 0;   // offset up to which ngtcp2 has taken the data
  std::uint64_t reconocido = 0;  // offset up to which the peer acknowledged
  std::size_t cursor = 0;        // index of the piece holding `entregado`
  std::uint64_t cursor_base = 0;  // stream offset of trozos[cursor][0]
  bool fin_pedido = false;
  bool fin_entregado = false;
  bool roto = false;  // the peer stopped it

  std::uint64_t pendiente() const { return total - reconocido; }

  void poner(const std::uint8_t* d, std::size_t n) {
    trozos.emplace_back(d, d + n);
    total += n;
  }

  void reconocer(std::uint64_t hasta) {
    reconocido = std::max(reconocido, hasta);
    while (!trozos.empty() && base + trozos.front().size() <= reconocido) {
      base += trozos.front().size();
      trozos.pop_front();
      if (cursor > 0) --cursor;
      else cursor_base = base;
    }
  }

  // The not yet handed-over data, as at most `max` vectors. `cursor` is the piece that holds
  // offset `entregado` (or the end), so nothing is walked twice.
  std::size_t vectores(ngtcp2_vec* v, std::size_t max) {
    while (cursor < trozos.size() && cursor_base + trozos[cursor].size() <= entregado) {
      cursor_base += trozos[cursor].size();
      ++cursor;
    }
    std::size_t n = 0;
    std::uint64_t inicio = cursor_base;
    for (std::size_t i = cursor; i < trozos.size() && n < max; ++i) {
      auto& t = trozos[i];
      const std::size_t desde = entregado > inicio ? static_cast<std::size_t>(entregado - inicio) : 0;
      v[n].base = t.data() + desde;
      v[n].len = t.size() - desde;
      ++n;
      inicio += t.size();
    }
    return n;
  }
};

// What has arrived on our stream and not yet been read, in a ring that keeps its memory:
// `disponibles` bytes from `inicio` on, wrapping at the end.
struct Recepcion {
  std::vector<std::uint8_t> anillo;
  std::size_t inicio = 0;
  std::size_t disponibles = 0;
  bool fin = false;
  bool roto = false;  // the peer reset it

  void poner(const std::uint8_t* d, std::size_t n) {
    if (n == 0) return;
    if (disponibles + n > anillo.size()) crecer(disponibles + n);
    const std::size_t cap = anillo.size();
    const std::size_t fin_datos = (inicio + disponibles) % cap;
    const std::size_t primero = std::min(n, cap - fin_datos);
    std::memcpy(anillo.data() + fin_datos, d, primero);
    std::memcpy(anillo.data(), d + primero, n - primero);
    disponibles += n;
  }

  std::size_t sacar(std::uint8_t* destino, std::size_t max) {
    const std::size_t n = std::min(max, disponibles);
    if (n == 0) return 0;
    const std::size_t primero = std::min(n, anillo.size() - inicio);
    if (destino) {
      std::memcpy(destino, anillo.data() + inicio, primero);
      std::memcpy(destino + primero, anillo.data(), n - primero);
    }
    inicio = (inicio + n) % anillo.size();
    disponibles -= n;
    if (disponibles == 0) inicio = 0;
    return n;
  }

  // The first n bytes, without taking them.
  std::vector<std::uint8_t> mirar(std::size_t n) const {
    std::vector<std::uint8_t> r(std::min(n, disponibles));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = anillo[(inicio + i) % anillo.size()];
    return r;
  }

 private:
  void crecer(std::size_t minimo) {
    std::size_t cap = std::max<std::size_t>(anillo.size(), 64 * 1024);
    while (cap < minimo) cap *= 2;
    std::vector<std::uint8_t> nuevo(cap);
    const std::size_t n = disponibles;
    sacar(nuevo.data(), n);
    anillo.swap(nuevo);
    inicio = 0;
    disponibles = n;
  }
};

}  // namespace

class EndpointQuic;

namespace {

struct Conexion {
  Conexion(EndpointQuic& e, std::uint64_t i, bool s, asio::strand<asio::any_io_executor>& hebra)
      : ep(e), id(i), servidor(s), temporizador(hebra), inicio(steady_clock::now()) {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Conexion*>(r->user_data)->conn;
    };
    ref.user_data = this;
  }
  ~Conexion() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (credenciales) gnutls_certificate_free_credentials(credenciales);
  }
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;

  EndpointQuic& ep;
  const std::uint64_t id;
  const bool servidor;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t credenciales = nullptr;  // dialing side only
  ngtcp2_crypto_conn_ref ref{};
  std::vector<std::uint8_t> fijado;  // dialing side: the one certificate accepted
  udp::endpoint remoto;
  asio::steady_timer temporizador;
  ngtcp2_tstamp vence = UINT64_MAX;
  std::vector<std::string> cids;
  Instante inicio;

  std::int64_t flujo = -1;
  bool flujo_cerrado = false;
  Envio envio;
  Recepcion recepcion;

  bool terminada = false;
  std::optional<detalle::CierreRemoto> cierre;
  // Queued for the accepting side to look at again.
  bool tocada = false;
};

}  // namespace

class EndpointQuic : public std::enable_shared_from_this<EndpointQuic> {
 public:
  EndpointQuic(asio::any_io_executor ejecutor, std::shared_ptr<const ConfiguracionServidor> servidor,
               TiemposQuic tiempos)
      : hebra_(asio::make_strand(ejecutor)),
        socket_(hebra_),
        servidor_(std::move(servidor)),
        tiempos_(tiempos),
        acepta_(servidor_ != nullptr),
        paquete_(kMaxDatagrama) {}

  ~EndpointQuic() {
    // Nobody holds the endpoint any more, so nothing else runs on it: tell the peers
    // still connected that we are gone.
    for (auto& [id, c] : conexiones_) cerrar(*c, 0, {});
  }

  EndpointQuic(const EndpointQuic&) = delete;
  EndpointQuic& operator=(const EndpointQuic&) = delete;

  std::error_code abrir(udp::socket socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return ec;
    if (!local.address().is_v4()) return std::make_error_code(std::errc::address_family_not_supported);
    const auto fd = socket.release(ec);
    if (ec) return ec;
    socket_.assign(udp::v4(), fd, ec);
    if (ec) {
      // Released, the descriptor belongs to nobody until assign takes it.
      ::close(fd);
      return ec;
    }
    socket_.non_blocking(true, ec);
    if (ec) return ec;
    // Room for a burst of video while the strand is busy; the system may give less.
    socket_.set_option(asio::socket_base::receive_buffer_size(kBufferSocket), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(kBufferSocket), ec);
    // Runs of same-sized datagrams may arrive joined, one receive each (where the kernel can).
    const int uno = 1;
    ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &uno, sizeof uno);
    local_ = local;
    asio::post(hebra_, [w = weak_from_this()] {
      if (auto e = w.lock()) e->recibir();
    });
    return {};
  }

  asio::strand<asio::any_io_executor>& hebra() { return hebra_; }
  const TiemposQuic& tiempos() const { return tiempos_; }

  // ---- the race, run on the strand ----

  asio::awaitable<std::optional<ParDirecto>> aceptar(Token token, Instante limite);
  asio::awaitable<detalle::Desenlace> conectar(std::vector<std::uint8_t> certificado,
                                               std::vector<std::uint8_t> token,
                                               std::vector<udp::endpoint> direcciones,
                                               Instante limite);

  // ---- the stream pair, run on the strand ----

  asio::awaitable<std::expected<std::size_t, std::error_code>> escribir_flujo(
      std::uint64_t id, std::span<const std::uint8_t> datos);
  asio::awaitable<std::expected<void, std::error_code>> terminar_envio(std::uint64_t id);
  asio::awaitable<std::expected<std::size_t, std::error_code>> leer_flujo(
      std::uint64_t id, std::span<std::uint8_t> destino);
  // Both halves are gone: close and forget the connection.
  void soltar(std::uint64_t id) {
    if (auto* c = buscar(id)) {
      cerrar(*c, 0, {});
      eliminar(id);
    }
  }

  detalle::Estadisticas estadisticas() const {
    return {conexiones_.size(), descartados_, local_.port()};
  }
  void sin_segmentacion() { gso_ = false; }

 private:
  friend struct Llamadas;

  Conexion* buscar(std::uint64_t id) {
    auto it = conexiones_.find(id);
    return it == conexiones_.end() ? nullptr : it->second.get();
  }

  ParDirecto hacer_par(std::uint64_t id);

  // ---- receiving ----

  // Datagrams are taken a batch per system call once the socket is readable; with UDP GRO a
  // buffer may hold several datagrams of one size, which are split here.
  struct Lote {
    std::array<mmsghdr, kLote> mensajes{};
    std::array<iovec, kLote> partes{};
    std::array<sockaddr_storage, kLote> remitentes{};
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kLote> control{};
    std::vector<std::uint8_t> datos = std::vector<std::uint8_t>(kLote * kMaxDatagrama);
  };

  void recibir() {
    socket_.async_wait(udp::socket::wait_read, [w = weak_from_this()](boost::system::error_code ec) {
      auto e = w.lock();
      if (!e || ec == asio::error::operation_aborted || !e->socket_.is_open()) return;
      if (!ec) {
        // Take what else is already queued before answering, so that acknowledgements and
        // wake-ups go out once per burst rather than once per datagram.
        for (int tomados = 0; tomados < kRafaga;) {
          const int n = e->recibir_lote();
          if (n <= 0) break;
          tomados += n;
        }
        e->responder();
      }
      e->recibir();
    });
  }

  // One recvmmsg: gives the datagrams it handled (0 when nothing waited).
  int recibir_lote() {
    if (!lote_) lote_ = std::make_unique<Lote>();
    Lote& l = *lote_;
    for (std::size_t i = 0; i < kLote; ++i) {
      l.partes[i] = {l.datos.data() + i * kMaxDatagrama, kMaxDatagrama};
      msghdr& h = l.mensajes[i].msg_hdr;
      h = {};
      h.msg_name = &l.remitentes[i];
      h.msg_namelen = sizeof l.remitentes[i];
      h.msg_iov = &l.partes[i];
      h.msg_iovlen = 1;
      h.msg_control = l.control[i].data();
      h.msg_controllen = l.control[i].size();
    }
    const int n = ::recvmmsg(socket_.native_handle(), l.mensajes.data(), kLote, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    int datagramas = 0;
    for (int i = 0; i < n; ++i) {
      const msghdr& h = l.mensajes[i].msg_hdr;
      const std::size_t largo = l.mensajes[i].msg_len;
      std::size_t segmento = largo;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) segmento = static_cast<std::size_t>(v);
        }
      udp::endpoint de;
      std::memcpy(de.data(), h.msg_name, std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_storage)));
      de.resize(h.msg_namelen);
      const std::uint8_t* d = l.datos.data() + static_cast<std::size_t>(i) * kMaxDatagrama;
      for (std::size_t desde = 0; desde < largo; desde += segmento) {
        procesar(d + desde, std::min(segmento, largo - desde), de);
        ++datagramas;
      }
    }
    return datagramas;
  }

  void procesar(const std::uint8_t* d, std::size_t n, const udp::endpoint& de) {
    ngtcp2_version_cid vc;
    // Probes, STUN answers that came late and other strangers do not parse or belong to
    // no connection: they are dropped without a word.
    if (ngtcp2_pkt_decode_version_cid(&vc, d, n, kLargoCid) != 0) {
      ++descartados_;
      return;
    }
    Conexion* c = nullptr;
    if (auto it = rutas_.find(clave(vc.dcid, vc.dcidlen)); it != rutas_.end())
      c = buscar(it->second);
    else if (servidor_ && acepta_)
      c = nueva_entrante(d, n, de);
    if (!c || c->terminada) {
      ++descartados_;
      return;
    }
    ngtcp2_path camino = camino_de(*c, &de);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &camino, &pi, d, n, ahora());
    if (rv != 0)
      fallo(*c, rv);
    else if (std::find(por_escribir_.begin(), por_escribir_.end(), c->id) == por_escribir_.end())
      por_escribir_.push_back(c->id);
    tocar(*c);
    hubo_algo_ = true;
  }

  // After a burst of datagrams: each connection that read something writes once, and the
  // waiters wake once.
  void responder() {
    for (auto id : por_escribir_)
      if (auto* c = buscar(id)) escribir(*c);
    por_escribir_.clear();
    if (hubo_algo_) avisos_.avisar();
    hubo_algo_ = false;
  }

  // The path of a datagram. The dialing side keeps its own path whatever address the
  // answer came from (a reply to 127.0.0.2 leaves from 127.0.0.1); the accepting side
  // follows the peer's real address.
  ngtcp2_path camino_de(Conexion& c, const udp::endpoint* de) {
    ngtcp2_path p{};
    p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()));
    p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    const udp::endpoint& r = (c.servidor && de) ? *de : c.remoto;
    p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(r.data()));
    p.remote.addrlen = static_cast<ngtcp2_socklen>(r.size());
    return p;
  }

  // ---- sending ----

  // What the socket does with a datagram it cannot take now: a full buffer loses it as the
  // network would, and QUIC sends it again; nothing more is written until the socket drains.
  void sin_sitio(const boost::system::error_code& ec) {
    if (ec != asio::error::would_block || esperando_socket_) return;
    esperando_socket_ = true;
    socket_.async_wait(udp::socket::wait_write, [w = weak_from_this()](boost::system::error_code e2) {
      auto e = w.lock();
      if (!e || e2 == asio::error::operation_aborted) return;
      e->esperando_socket_ = false;
      for (auto& [id, c] : e->conexiones_) e->escribir(*c);
    });
  }

  void mandar(const std::uint8_t* d, std::size_t n, const ngtcp2_addr& a) {
    udp::endpoint destino;
    std::memcpy(destino.data(), a.addr, a.addrlen);
    destino.resize(a.addrlen);
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(d, n), destino, 0, ec);
    sin_sitio(ec);
  }

  // A run of packets to one address, all of `segmento` bytes but maybe the last, with one
  // system call: UDP segmentation where the kernel has it, else sendmmsg.
  void mandar_rafaga(const std::uint8_t* d, const std::vector<std::size_t>& tamanos,
                     std::size_t segmento, const ngtcp2_addr& a) {
    if (tamanos.empty()) return;
    if (tamanos.size() == 1) return mandar(d, tamanos[0], a);
    std::size_t total = 0;
    for (auto t : tamanos) total += t;
    const int fd = socket_.native_handle();
    if (gso_) {
      iovec parte{const_cast<std::uint8_t*>(d), total};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr h{};
      h.msg_name = a.addr;
      h.msg_namelen = a.addrlen;
      h.msg_iov = &parte;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(segmento);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      if (::sendmsg(fd, &h, MSG_DONTWAIT) >= 0) return;
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return sin_sitio(asio::error::would_block);
      // A kernel or device without segmentation says so once; sendmmsg from then on.
      if (e != EIO && e != EINVAL && e != ENOPROTOOPT && e != EOPNOTSUPP) return;
      gso_ = false;
    }
    std::array<mmsghdr, kPaquetesRafaga> m{};
    std::array<iovec, kPaquetesRafaga> partes{};
    std::size_t desde = 0;
    for (std::size_t i = 0; i < tamanos.size(); ++i) {
      partes[i] = {const_cast<std::uint8_t*>(d + desde), tamanos[i]};
      desde += tamanos[i];
      m[i].msg_hdr.msg_name = a.addr;
      m[i].msg_hdr.msg_namelen = a.addrlen;
      m[i].msg_hdr.msg_iov = &partes[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, m.data(), static_cast<unsigned>(tamanos.size()), MSG_DONTWAIT);
    if ((n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
        (n >= 0 && static_cast<std::size_t>(n) < tamanos.size()))
      sin_sitio(asio::error::would_block);
  }

  // Writes what the connection has to send, packet after packet straight into the burst
  // buffer, which goes out a run at a time; the timer is set once at the end.
  void escribir(Conexion& c) {
    if (c.terminada || esperando_socket_) return;
    const ngtcp2_tstamp ts = ahora();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t maximo =
        std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxDatagrama);
    if (rafaga_.size() < kBytesRafaga + maximo) rafaga_.resize(kBytesRafaga + maximo);
    std::vector<std::size_t>& tamanos = tamanos_rafaga_;
    tamanos.clear();
    std::size_t usados = 0, segmento = 0;
    ngtcp2_path_storage destino;
    ngtcp2_path_storage_zero(&destino);
    const auto vaciar = [&] {
      mandar_rafaga(rafaga_.data(), tamanos, segmento, destino.path.remote);
      tamanos.clear();
      usados = 0;
      segmento = 0;
    };
    bool bloqueado = false;
    for (;;) {
      ngtcp2_vec v[16];
      std::size_t nv = 0;
      std::int64_t flujo = -1;
      std::uint32_t banderas = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (c.flujo >= 0 && !bloqueado && !c.flujo_cerrado && !c.envio.roto) {
        nv = c.envio.vectores(v, 16);
        const bool todo = c.envio.entregado + [&] {
          std::uint64_t s = 0;
          for (std::size_t i = 0; i < nv; ++i) s += v[i].len;
          return s;
        }() == c.envio.total;
        if (c.envio.fin_pedido && !c.envio.fin_entregado && todo)
          banderas |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        if (nv > 0 || (banderas & NGTCP2_WRITE_STREAM_FLAG_FIN)) flujo = c.flujo;
      }
      ngtcp2_ssize usado = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, rafaga_.data() + usados,
                                                       maximo, &usado, banderas, flujo, v, nv, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          bloqueado = true;
          continue;
        }
        vaciar();
        fallo(c, static_cast<int>(n));
        return;
      }
      if (usado >= 0) {
        c.envio.entregado += static_cast<std::uint64_t>(usado);
        if ((banderas & NGTCP2_WRITE_STREAM_FLAG_FIN) && c.envio.entregado == c.envio.total)
          c.envio.fin_entregado = true;
      }
      if (n == 0) break;
      const auto largo = static_cast<std::size_t>(n);
      // A run keeps one size and one address; a larger packet or another address starts a
      // new one (the packet is moved to the front of the buffer first).
      if (!tamanos.empty() && (largo > segmento || !misma_direccion(ps.path.remote, destino.path.remote))) {
        std::vector<std::uint8_t> este(rafaga_.begin() + static_cast<std::ptrdiff_t>(usados),
                                       rafaga_.begin() + static_cast<std::ptrdiff_t>(usados + largo));
        vaciar();
        std::memcpy(rafaga_.data(), este.data(), largo);
      }
      if (tamanos.empty()) {
        segmento = largo;
        ngtcp2_path_copy(&destino.path, &ps.path);
      }
      tamanos.push_back(largo);
      usados += largo;
      // A shorter packet ends its run; so does a full buffer.
      if (largo < segmento || tamanos.size() == kPaquetesRafaga || usados + maximo > kBytesRafaga)
        vaciar();
      if (esperando_socket_) break;
    }
    vaciar();
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    programar(c);
  }

  void programar(Conexion& c) {
    const ngtcp2_tstamp v = ngtcp2_conn_get_expiry(c.conn);
    if (v == c.vence) return;
    c.vence = v;
    if (v == UINT64_MAX) {
      c.temporizador.cancel();
      return;
    }
    c.temporizador.expires_at(steady_clock::time_point(std::chrono::nanoseconds(v)));
    c.temporizador.async_wait([w = weak_from_this(), id = c.id](boost::system::error_code ec) {
      auto e = w.lock();
      if (!e || ec) return;
      if (auto* k = e->buscar(id)) e->vencer(*k);
    });
  }

  void vencer(Conexion& c) {
    c.vence = UINT64_MAX;
    if (c.terminada) return;
    const int rv = ngtcp2_conn_handle_expiry(c.conn, ahora());
    if (rv != 0)
      fallo(c, rv);
    else
      escribir(c);
    tocar(c);
    avisos_.avisar();
  }

  // While the accepting side waits, it looks again only at the connections something
  // happened to, each once.
  void tocar(Conexion& c) {
    if (!acepta_ || !c.servidor || c.tocada) return;
    c.tocada = true;
    tocadas_.push_back(c.id);
  }

  // ---- ending ----

  // The connection can do no more: its routes go, its waiters wake up.
  void terminar(Conexion& c) {
    if (c.terminada) return;
    c.terminada = true;
    c.temporizador.cancel();
    for (auto& cid : c.cids) rutas_.erase(cid);
    c.cids.clear();
    tocar(c);
    avisos_.avisar();
  }

  // Sends a CONNECTION_CLOSE (application error `codigo`, `razon`) and ends the connection.
  void cerrar(Conexion& c, std::uint64_t codigo, std::string_view razon) {
    if (c.terminada) return;
    if (!ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, codigo, reinterpret_cast<const std::uint8_t*>(razon.data()), razon.size());
      enviar_cierre(c, ccerr);
    }
    terminar(c);
  }

  void enviar_cierre(Conexion& c, const ngtcp2_connection_close_error& ccerr) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        c.conn, &ps.path, &pi, paquete_.data(),
        std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), paquete_.size()), &ccerr, ahora());
    if (n > 0) mandar(paquete_.data(), static_cast<std::size_t>(n), ps.path.remote);
  }

  // An error of ngtcp2 on this connection.
  void fallo(Conexion& c, int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        // The peer closed it: keep what it said.
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
        detalle::CierreRemoto r;
        r.aplicacion = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        r.codigo = ccerr.error_code;
        if (ccerr.reason) r.razon.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        c.cierre = std::move(r);
        terminar(c);
        return;
      }
      case NGTCP2_ERR_IDLE_CLOSE:
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_CLOSING:
        terminar(c);
        return;
      default: {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        if (!ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn))
          enviar_cierre(c, ccerr);
        terminar(c);
      }
    }
  }

  void eliminar(std::uint64_t id) {
    if (auto* c = buscar(id)) {
      terminar(*c);
      conexiones_.erase(id);
    }
  }

  // ---- making connections ----

  void ajustes(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_callbacks& cb, bool servidor);
  bool preparar_tls(Conexion& c);
  Conexion* nueva_entrante(const std::uint8_t* d, std::size_t n, const udp::endpoint& de);
  Conexion* nueva_saliente(const ConfiguracionCliente& cfg, const udp::endpoint& destino);

  void registrar(Conexion& c, const std::uint8_t* cid, std::size_t n) {
    auto k = clave(cid, n);
    rutas_[k] = c.id;
    c.cids.push_back(std::move(k));
  }
  void desregistrar(Conexion& c, const std::uint8_t* cid, std::size_t n) {
    auto k = clave(cid, n);
    if (auto it = rutas_.find(k); it != rutas_.end() && it->second == c.id) rutas_.erase(it);
    std::erase(c.cids, k);
  }

  asio::strand<asio::any_io_executor> hebra_;
  udp::socket socket_;
  udp::endpoint local_;
  std::shared_ptr<const ConfiguracionServidor> servidor_;
  TiemposQuic tiempos_;
  bool acepta_;
  bool esperando_socket_ = false;
  bool gso_ = true;
  std::vector<std::uint8_t> paquete_;
  std::vector<std::uint8_t> rafaga_;
  std::vector<std::size_t> tamanos_rafaga_;
  std::unique_ptr<Lote> lote_;
  std::vector<std::uint64_t> por_escribir_;
  bool hubo_algo_ = false;
  std::map<std::uint64_t, std::unique_ptr<Conexion>> conexiones_;
  std::unordered_map<std::string, std::uint64_t> rutas_;
  std::deque<std::uint64_t> entrantes_;  // accepted by the endpoint, not yet looked at
  std::vector<std::uint64_t> tocadas_;   // pending ones to look at again
  std::uint64_t siguiente_id_ = 1;
  std::uint64_t descartados_ = 0;
  Avisos avisos_;
};

// ---- ngtcp2 and GnuTLS callbacks ----

struct Llamadas {
  static Conexion& de(void* u) { return *static_cast<Conexion*>(u); }

  static void azar(std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { aleatorio(d, n); }

  static int nuevo_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n, void* u) {
    aleatorio(cid->data, n);
    cid->datalen = n;
    aleatorio(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = de(u);
    c.ep.registrar(c, cid->data, cid->datalen);
    return 0;
  }

  static int quitar_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    auto& c = de(u);
    c.ep.desregistrar(c, cid->data, cid->datalen);
    return 0;
  }

  static int datos(ngtcp2_conn* conn, std::uint32_t banderas, std::int64_t flujo, std::uint64_t,
                   const std::uint8_t* d, std::size_t n, void* u, void*) {
    auto& c = de(u);
    // The accepting side takes the first bidirectional stream the peer opens.
    if (c.flujo < 0 && c.servidor && !ngtcp2_conn_is_local_stream(conn, flujo) &&
        (flujo & 0x2) == 0)
      c.flujo = flujo;
    if (flujo != c.flujo) {
      // Any other stream is read and forgotten, so it never holds the window shut.
      ngtcp2_conn_extend_max_stream_offset(conn, flujo, n);
      ngtcp2_conn_extend_max_offset(conn, n);
      return 0;
    }
    c.recepcion.poner(d, n);
    if (banderas & NGTCP2_STREAM_DATA_FLAG_FIN) c.recepcion.fin = true;
    return 0;
  }

  static int reconocidos(ngtcp2_conn*, std::int64_t flujo, std::uint64_t offset, std::uint64_t n,
                         void* u, void*) {
    auto& c = de(u);
    if (flujo == c.flujo) c.envio.reconocer(offset + n);
    return 0;
  }

  static int flujo_cerrado(ngtcp2_conn*, std::uint32_t, std::int64_t flujo, std::uint64_t, void* u,
                           void*) {
    auto& c = de(u);
    if (flujo == c.flujo) c.flujo_cerrado = true;
    return 0;
  }

  static int flujo_reiniciado(ngtcp2_conn*, std::int64_t flujo, std::uint64_t, std::uint64_t,
                              void* u, void*) {
    auto& c = de(u);
    if (flujo == c.flujo) c.recepcion.roto = true;
    return 0;
  }

  static int envio_parado(ngtcp2_conn*, std::int64_t flujo, std::uint64_t, void* u, void*) {
    auto& c = de(u);
    if (flujo == c.flujo) c.envio.roto = true;
    return 0;
  }

  // The dialing side's check of the server: exactly the pinned end-entity certificate
  // (GnuTLS has already checked the handshake signature against it), TLS 1.3, our ALPN.
  // Intermediates, name, OCSP and time are not looked at.
  static int verificar_fijado(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto& c = de(ref->user_data);
    if (gnutls_protocol_get_version(s) != GNUTLS_TLS1_3) return GNUTLS_E_CERTIFICATE_ERROR;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0 || certs[0].size != c.fijado.size() ||
        std::memcmp(certs[0].data, c.fijado.data(), c.fijado.size()) != 0)
      return GNUTLS_E_CERTIFICATE_ERROR;
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(s, &alpn) != 0 || alpn.size != sizeof kAlpn - 1 ||
        std::memcmp(alpn.data, kAlpn, alpn.size) != 0)
      return GNUTLS_E_CERTIFICATE_ERROR;
    return 0;
  }
};

void EndpointQuic::ajustes(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_callbacks& cb,
                           bool servidor) {
  const auto t = configuracion_transporte(tiempos_);
  ngtcp2_settings_default(&s);
  s.initial_ts = ahora();
  s.initial_rtt = duracion(t.rtt_inicial);
  s.max_stream_window = std::max<std::uint64_t>(t.ventana_flujo, 6u << 20);
  s.max_window = std::max<std::uint64_t>(t.ventana_conexion, 12u << 20);

  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_uni = t.flujos_uni_remotos;
  p.initial_max_streams_bidi = t.flujos_bidi_remotos;
  p.initial_max_stream_data_bidi_local = t.ventana_flujo;
  p.initial_max_stream_data_bidi_remote = t.ventana_flujo;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.ventana_conexion;
  p.max_idle_timeout = duracion(t.inactividad);

  cb = {};
  if (servidor) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Llamadas::azar;
  cb.get_new_connection_id = Llamadas::nuevo_cid;
  cb.remove_connection_id = Llamadas::quitar_cid;
  cb.recv_stream_data = Llamadas::datos;
  cb.acked_stream_data_offset = Llamadas::reconocidos;
  cb.stream_close = Llamadas::flujo_cerrado;
  cb.stream_reset = Llamadas::flujo_reiniciado;
  cb.stream_stop_sending = Llamadas::envio_parado;
}

bool EndpointQuic::preparar_tls(Conexion& c) {
  if (gnutls_init(&c.tls, c.servidor ? GNUTLS_SERVER : GNUTLS_CLIENT) < 0) return false;
  if (gnutls_priority_set_direct(c.tls, kPrioridad, nullptr) < 0) return false;
  const int rv = c.servidor ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                            : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return false;
  gnutls_session_set_ptr(c.tls, &c.ref);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), sizeof kAlpn - 1};
  if (c.servidor) {
    if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, servidor_->credenciales) < 0)
      return false;
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_IGNORE);
    if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) return false;
  } else {
    // No trust store: the credentials are empty and the pinned check decides.
    if (gnutls_certificate_allocate_credentials(&c.credenciales) < 0) return false;
    if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.credenciales) < 0) return false;
    gnutls_session_set_verify_function(c.tls, Llamadas::verificar_fijado);
    if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, 0) < 0) return false;
    if (gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, kNombreServidor,
                               sizeof kNombreServidor - 1) < 0)
      return false;
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

Conexion* EndpointQuic::nueva_entrante(const std::uint8_t* d, std::size_t n, const udp::endpoint& de) {
  // The accepting side dials nothing: every connection it holds came in.
  if (conexiones_.size() >= kMaxEntrantes) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d, n) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;

  const std::uint64_t id = siguiente_id_++;
  auto c = std::make_unique<Conexion>(*this, id, true, hebra_);
  c->remoto = de;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  ngtcp2_callbacks cb;
  ajustes(s, p, cb, true);
  p.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = kLargoCid;
  aleatorio(scid.data, scid.datalen);
  ngtcp2_path camino = camino_de(*c, &de);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &camino, hd.version, &cb, &s, &p, nullptr,
                             c.get()) != 0)
    return nullptr;
  if (!preparar_tls(*c)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, duracion(tiempos_.latido));
  // The peer keeps using the destination ID it chose until it hears from us.
  registrar(*c, hd.dcid.data, hd.dcid.datalen);
  registrar(*c, scid.data, scid.datalen);
  auto* r = c.get();
  conexiones_.emplace(id, std::move(c));
  entrantes_.push_back(id);
  return r;
}

Conexion* EndpointQuic::nueva_saliente(const ConfiguracionCliente& cfg, const udp::endpoint& destino) {
  const std::uint64_t id = siguiente_id_++;
  auto c = std::make_unique<Conexion>(*this, id, false, hebra_);
  c->remoto = destino;
  c->fijado = cfg.certificado;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  ngtcp2_callbacks cb;
  ajustes(s, p, cb, false);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kLargoCid;
  aleatorio(dcid.data, dcid.datalen);
  scid.datalen = kLargoCid;
  aleatorio(scid.data, scid.datalen);
  ngtcp2_path camino = camino_de(*c, nullptr);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &camino, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                             nullptr, c.get()) != 0)
    return nullptr;
  if (!preparar_tls(*c)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, duracion(tiempos_.latido));
  registrar(*c, scid.data, scid.datalen);
  auto* r = c.get();
  conexiones_.emplace(id, std::move(c));
  escribir(*r);
  return r;
}

// ---- the stream pair ----

namespace detalle {

struct FlujoQuic final : FlujoDirecto {
  FlujoQuic(std::shared_ptr<EndpointQuic> e, std::uint64_t c) : endpoint(std::move(e)), conexion(c) {}
  ~FlujoQuic() {
    // The last half is gone: the connection goes with it (and the endpoint, when nothing
    // else holds it).
    auto hebra = endpoint->hebra();
    asio::post(hebra, [e = std::move(endpoint), id = conexion] { e->soltar(id); });
  }
  FlujoQuic(const FlujoQuic&) = delete;
  FlujoQuic& operator=(const FlujoQuic&) = delete;

  asio::awaitable<std::expected<std::size_t, std::error_code>> escribir(
      std::span<const std::uint8_t> datos) override;
  asio::awaitable<std::expected<void, std::error_code>> cerrar() override;
  asio::awaitable<std::expected<std::size_t, std::error_code>> leer(
      std::span<std::uint8_t> destino) override;

  std::shared_ptr<EndpointQuic> endpoint;
  const std::uint64_t conexion;
};

}  // namespace detalle

ParDirecto EndpointQuic::hacer_par(std::uint64_t id) {
  auto f = std::make_shared<detalle::FlujoQuic>(shared_from_this(), id);
  return ParDirecto{EscritorDirecto(f), LectorDirecto(std::move(f))};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> EndpointQuic::escribir_flujo(
    std::uint64_t id, std::span<const std::uint8_t> datos) {
  for (;;) {
    auto* c = buscar(id);
    if (!c) co_return std::unexpected(sin_conexion());
    if (c->terminada || c->envio.roto || c->flujo_cerrado || c->envio.fin_pedido)
      co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    if (datos.empty()) co_return 0;
    if (c->envio.pendiente() < kMaxPendiente) {
      const std::size_t n = std::min<std::size_t>(
          {datos.size(), kMaxTrozo, static_cast<std::size_t>(kMaxPendiente - c->envio.pendiente())});
      c->envio.poner(datos.data(), n);
      escribir(*c);
      co_return n;
    }
    if (co_await avisos_.esperar(Instante::max()) == Avisos::Motivo::Cancelado)
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
}

asio::awaitable<std::expected<void, std::error_code>> EndpointQuic::terminar_envio(std::uint64_t id) {
  auto* c = buscar(id);
  if (!c) co_return std::unexpected(sin_conexion());
  if (c->terminada || c->envio.roto) co_return std::unexpected(conexion_rota());
  if (!c->envio.fin_pedido) {
    c->envio.fin_pedido = true;
    escribir(*c);
  }
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> EndpointQuic::leer_flujo(
    std::uint64_t id, std::span<std::uint8_t> destino) {
  for (;;) {
    auto* c = buscar(id);
    if (!c) co_return std::unexpected(sin_conexion());
    if (destino.empty()) co_return 0;
    if (c->recepcion.disponibles > 0) {
      const std::size_t n = c->recepcion.sacar(destino.data(), destino.size());
      // The window moves on by what was read, never by what merely arrived.
      if (!c->terminada) {
        ngtcp2_conn_extend_max_stream_offset(c->conn, c->flujo, n);
        ngtcp2_conn_extend_max_offset(c->conn, n);
        escribir(*c);
      }
      co_return n;
    }
    if (c->recepcion.fin) co_return 0;
    if (c->terminada || c->recepcion.roto || c->flujo_cerrado)
      co_return std::unexpected(conexion_rota());
    if (co_await avisos_.esperar(Instante::max()) == Avisos::Motivo::Cancelado)
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
}

// ---- the race ----

asio::awaitable<std::optional<ParDirecto>> EndpointQuic::aceptar(Token token, Instante limite) {
  // In order of arrival, which is the order in which their checks run out of time.
  std::deque<std::uint64_t> pendientes;
  std::optional<std::uint64_t> ganador;
  bool cancelado = false;
  auto quitar = [&](std::uint64_t id) {
    if (auto* c = buscar(id)) cerrar(*c, 0, {});
    eliminar(id);
  };
  while (!ganador && !cancelado) {
    std::vector<std::uint64_t> mirar = std::exchange(tocadas_, {});
    while (!entrantes_.empty()) {
      pendientes.push_back(entrantes_.front());
      mirar.push_back(entrantes_.front());
      entrantes_.pop_front();
    }
    const auto t = steady_clock::now();
    if (t >= limite) break;
    // Checks whose time is up stand at the front; those already dropped go with them.
    while (!pendientes.empty()) {
      auto* c = buscar(pendientes.front());
      if (c && t < c->inicio + tiempos_.comprobacion) break;
      quitar(pendientes.front());
      pendientes.pop_front();
    }
    // Checks that are ready together are looked at from a random one on.
    std::uint8_t azar = 0;
    aleatorio(&azar, 1);
    const std::size_t desde = mirar.empty() ? 0 : azar % mirar.size();
    for (std::size_t k = 0; k < mirar.size() && !ganador; ++k) {
      const auto id = mirar[(desde + k) % mirar.size()];
      auto* c = buscar(id);
      if (!c) continue;
      c->tocada = false;
      if (c->terminada) {
        quitar(id);
        continue;
      }
      if (c->flujo >= 0 && ngtcp2_conn_get_handshake_completed(c->conn) &&
          c->recepcion.disponibles >= token.size()) {
        const auto prueba = c->recepcion.mirar(token.size());
        if (!token_correcto(token, prueba)) {
          cerrar(*c, kErrorLlave, kRazonLlave);
          eliminar(id);
          continue;
        }
        c->recepcion.sacar(nullptr, token.size());
        ngtcp2_conn_extend_max_stream_offset(c->conn, c->flujo, token.size());
        ngtcp2_conn_extend_max_offset(c->conn, token.size());
        const std::uint8_t si = 0x01;
        c->envio.poner(&si, 1);
        escribir(*c);
        ganador = id;
        continue;
      }
      // The stream ended short of a whole token.
      if (c->recepcion.fin || c->recepcion.roto || c->flujo_cerrado) quitar(id);
    }
    if (ganador) break;
    while (!pendientes.empty() && !buscar(pendientes.front())) pendientes.pop_front();
    const Instante proximo =
        pendientes.empty() ? limite
                           : std::min(limite, buscar(pendientes.front())->inicio + tiempos_.comprobacion);
    cancelado = co_await avisos_.esperar(proximo) == Avisos::Motivo::Cancelado;
  }
  // Only one connection wins; the rest, and whatever arrives later, are turned away.
  acepta_ = false;
  tocadas_.clear();
  while (!entrantes_.empty()) {
    pendientes.push_back(entrantes_.front());
    entrantes_.pop_front();
  }
  for (auto id : pendientes) {
    if (ganador && id == *ganador) continue;
    quitar(id);
  }
  if (!ganador) co_return std::nullopt;
  co_return hacer_par(*ganador);
}

asio::awaitable<detalle::Desenlace> EndpointQuic::conectar(std::vector<std::uint8_t> certificado,
                                                          std::vector<std::uint8_t> token,
                                                          std::vector<udp::endpoint> direcciones,
                                                          Instante limite) {
  using detalle::Fallo;
  detalle::Desenlace r;
  const auto cfg = configuracion_cliente(certificado, tiempos_);
  if (!cfg) {
    r.fallo = Fallo::Configuracion;
    co_return r;
  }
  std::vector<std::uint64_t> pendientes;  // in the peer's address order
  for (const auto& d : direcciones) {
    if (!d.address().is_v4()) continue;  // the socket is IPv4
    if (auto* c = nueva_saliente(*cfg, d)) pendientes.push_back(c->id);
  }
  if (pendientes.empty()) {
    r.fallo = Fallo::SinDirecciones;
    co_return r;
  }

  std::optional<std::uint64_t> ganador;
  for (;;) {
    std::erase_if(pendientes, [&](std::uint64_t id) {
      auto* c = buscar(id);
      if (c && !c->terminada) return false;
      eliminar(id);
      return true;
    });
    for (auto id : pendientes)
      if (ngtcp2_conn_get_handshake_completed(buscar(id)->conn)) {
        ganador = id;
        break;
      }
    if (ganador) break;
    if (pendientes.empty()) {
      r.fallo = Fallo::Handshakes;
      break;
    }
    if (steady_clock::now() >= limite) {
      r.fallo = Fallo::Plazo;
      break;
    }
    if (co_await avisos_.esperar(limite) == Avisos::Motivo::Cancelado) {
      r.fallo = Fallo::Cancelada;
      break;
    }
  }
  for (auto id : pendientes) {
    if (ganador && id == *ganador) continue;
    if (auto* c = buscar(id)) cerrar(*c, 0, {});
    eliminar(id);
  }
  if (!ganador) co_return r;

  // The proof, on the winner only; the answer has a limit of its own.
  auto* c = buscar(*ganador);
  std::int64_t flujo = -1;
  if (ngtcp2_conn_open_bidi_stream(c->conn, &flujo, nullptr) != 0) {
    cerrar(*c, 0, {});
    eliminar(*ganador);
    r.fallo = Fallo::Flujo;
    co_return r;
  }
  c->flujo = flujo;
  c->envio.poner(token.data(), token.size());
  escribir(*c);
  const Instante limite_respuesta = steady_clock::now() + tiempos_.respuesta;
  for (;;) {
    c = buscar(*ganador);
    if (c->recepcion.disponibles > 0) {
      // Any byte is the answer.
      c->recepcion.sacar(nullptr, 1);
      ngtcp2_conn_extend_max_stream_offset(c->conn, c->flujo, 1);
      ngtcp2_conn_extend_max_offset(c->conn, 1);
      break;
    }
    Fallo f = Fallo::Ninguno;
    if (c->terminada || c->recepcion.fin || c->recepcion.roto || c->flujo_cerrado) {
      f = Fallo::Cerrada;
    } else if (steady_clock::now() >= limite_respuesta) {
      f = Fallo::SinRespuesta;
    } else {
      const auto motivo = co_await avisos_.esperar(limite_respuesta);
      if (motivo == Avisos::Motivo::Cancelado) f = Fallo::Cancelada;
    }
    if (f != Fallo::Ninguno) {
      c = buscar(*ganador);
      r.fallo = f;
      r.cierre = c->cierre;
      cerrar(*c, 0, {});
      eliminar(*ganador);
      co_return r;
    }
  }
  r.par = hacer_par(*ganador);
  co_return r;
}

// ---- public interface ----

ConfiguracionTransporte configuracion_transporte(const TiemposQuic& t) {
  ConfiguracionTransporte c;
  c.inactividad = t.inactividad;
  c.latido = t.latido;
  c.rtt_inicial = t.rtt_inicial;
  return c;
}

std::optional<ConfiguracionCliente> configuracion_cliente(std::span<const std::uint8_t> certificado,
                                                         const TiemposQuic& tiempos) {
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  gnutls_datum_t d{const_cast<unsigned char*>(certificado.data()),
                   static_cast<unsigned>(certificado.size())};
  const int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  gnutls_x509_crt_deinit(crt);
  if (rv < 0) return std::nullopt;
  ConfiguracionCliente c;
  c.certificado.assign(certificado.begin(), certificado.end());
  c.transporte = configuracion_transporte(tiempos);
  return c;
}

std::expected<std::shared_ptr<EndpointQuic>, std::error_code> crear_endpoint(
    asio::any_io_executor ejecutor, udp::socket socket,
    std::shared_ptr<const ConfiguracionServidor> servidor, TiemposQuic tiempos) {
  try {
    auto e = std::make_shared<EndpointQuic>(std::move(ejecutor), std::move(servidor), tiempos);
    if (auto ec = e->abrir(std::move(socket))) return std::unexpected(ec);
    return e;
  } catch (const std::exception&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

asio::awaitable<std::optional<ParDirecto>> aceptar_directa(std::shared_ptr<EndpointQuic> endpoint,
                                                           Token token, Instante limite) {
  if (!endpoint) co_return std::nullopt;
  auto& hebra = endpoint->hebra();
  co_return co_await asio::co_spawn(hebra, endpoint->aceptar(token, limite), asio::use_awaitable);
}

namespace detalle {

asio::awaitable<Desenlace> conectar_detallado(std::shared_ptr<EndpointQuic> endpoint,
                                             std::vector<std::uint8_t> certificado,
                                             std::vector<std::uint8_t> token,
                                             std::vector<udp::endpoint> direcciones,
                                             Instante limite) {
  if (!endpoint) co_return Desenlace{std::nullopt, Fallo::SinDirecciones, std::nullopt};
  auto& hebra = endpoint->hebra();
  co_return co_await asio::co_spawn(
      hebra,
      endpoint->conectar(std::move(certificado), std::move(token), std::move(direcciones), limite),
      asio::use_awaitable);
}

namespace {
asio::awaitable<Estadisticas> leer_estadisticas(std::shared_ptr<EndpointQuic> endpoint) {
  co_return endpoint->estadisticas();
}
}  // namespace

asio::awaitable<Estadisticas> estadisticas(std::shared_ptr<EndpointQuic> endpoint) {
  auto& hebra = endpoint->hebra();
  co_return co_await asio::co_spawn(hebra, leer_estadisticas(endpoint), asio::use_awaitable);
}

namespace {
asio::awaitable<void> quitar_segmentacion(std::shared_ptr<EndpointQuic> endpoint) {
  endpoint->sin_segmentacion();
  co_return;
}
}  // namespace

asio::awaitable<void> sin_segmentacion(std::shared_ptr<EndpointQuic> endpoint) {
  auto& hebra = endpoint->hebra();
  co_await asio::co_spawn(hebra, quitar_segmentacion(endpoint), asio::use_awaitable);
}

}  // namespace detalle

asio::awaitable<std::optional<ParDirecto>> conectar_directa(
    std::shared_ptr<EndpointQuic> endpoint, std::span<const std::uint8_t> certificado, Token token,
    std::vector<udp::endpoint> direcciones, Instante limite) {
  auto r = co_await detalle::conectar_detallado(
      std::move(endpoint), {certificado.begin(), certificado.end()}, {token.begin(), token.end()},
      std::move(direcciones), limite);
  co_return std::move(r.par);
}

// ---- the halves ----

namespace {
template <typename T>
using Espera = asio::awaitable<std::expected<T, std::error_code>>;

// Runs `tarea` on the endpoint's strand; a library exception ends as an error value.
template <typename T>
Espera<T> en_hebra(EndpointQuic& e, Espera<T> tarea) {
  try {
    co_return co_await asio::co_spawn(e.hebra(), std::move(tarea), asio::use_awaitable);
  } catch (const boost::system::system_error& x) {
    co_return std::unexpected(std::error_code(x.code()));
  } catch (const std::exception&) {
    co_return std::unexpected(std::make_error_code(std::errc::io_error));
  }
}
}  // namespace

Espera<std::size_t> detalle::FlujoQuic::escribir(std::span<const std::uint8_t> datos) {
  co_return co_await en_hebra<std::size_t>(*endpoint, endpoint->escribir_flujo(conexion, datos));
}

Espera<void> detalle::FlujoQuic::cerrar() {
  co_return co_await en_hebra<void>(*endpoint, endpoint->terminar_envio(conexion));
}

Espera<std::size_t> detalle::FlujoQuic::leer(std::span<std::uint8_t> destino) {
  co_return co_await en_hebra<std::size_t>(*endpoint, endpoint->leer_flujo(conexion, destino));
}

}  // namespace encuentro::directa
