#include "encuentro/directa/stun.h"

#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "encuentro/cliente/runtime.h"

namespace encuentro::directa {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint16_t RESPUESTA_BINDING = 0x0101;
constexpr std::uint32_t GALLETA = 0x2112A442;
constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;

std::uint16_t leer16(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]);
}

std::uint32_t leer32(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint32_t>(d[i]) << 24 | static_cast<std::uint32_t>(d[i + 1]) << 16 |
         static_cast<std::uint32_t>(d[i + 2]) << 8 | d[i + 3];
}

// One blocking lookup; the first IPv4 result.
std::optional<Direccion> resolver_bloqueando(const std::string& host, const std::string& puerto) {
  addrinfo pista{};
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_DGRAM;
  addrinfo* lista = nullptr;
  if (getaddrinfo(host.c_str(), puerto.c_str(), &pista, &lista) != 0) return std::nullopt;
  std::optional<Direccion> d;
  for (const addrinfo* i = lista; i != nullptr; i = i->ai_next) {
    if (i->ai_family != AF_INET) continue;
    Direccion e;
    std::memcpy(e.data(), i->ai_addr, sizeof(sockaddr_in));
    d = e;
    break;
  }
  freeaddrinfo(lista);
  return d;
}

void tirar_dados(IdTransaccion& id) {
  // sodium_init is cheap after the first call and safe from any thread.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(id.data(), id.size());
}

}  // namespace

std::array<std::uint8_t, LARGO_PETICION_STUN> peticion_stun(const IdTransaccion& id) {
  std::array<std::uint8_t, LARGO_PETICION_STUN> p{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), p.begin() + 8);
  return p;
}

std::optional<IdTransaccion> id_de_respuesta(std::span<const std::uint8_t> d) {
  if (d.size() < LARGO_PETICION_STUN) return std::nullopt;
  IdTransaccion id;
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  return id;
}

std::optional<Direccion> leer_respuesta_stun(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < 20 || leer16(d, 0) != RESPUESTA_BINDING || leer32(d, 4) != GALLETA) return std::nullopt;
  const std::size_t largo = leer16(d, 2);
  if (20 + largo > n || largo < 4) return std::nullopt;
  std::optional<Direccion> mapeada;
  std::size_t i = 20;
  std::size_t quedan = largo;
  while (quedan >= 4) {
    const std::uint16_t tipo = leer16(d, i);
    const std::size_t largo_valor = leer16(d, i + 2);
    if (4 + largo_valor > quedan) return std::nullopt;
    const auto valor = d.subspan(i + 4, largo_valor);
    if (largo_valor >= 8 && valor[1] == 0x01) {
      std::uint16_t puerto = leer16(valor, 2);
      std::uint32_t ip = leer32(valor, 4);
      if (tipo == XOR_MAPPED_ADDRESS) {
        puerto ^= static_cast<std::uint16_t>(GALLETA >> 16);
        ip ^= GALLETA;
        return Direccion(asio::ip::address_v4(ip), puerto);
      }
      if (tipo == MAPPED_ADDRESS) mapeada = Direccion(asio::ip::address_v4(ip), puerto);
    }
    const std::size_t paso = 4 + (largo_valor + 3) / 4 * 4;
    if (paso >= quedan) break;
    quedan -= paso;
    i += paso;
  }
  return mapeada;
}

asio::awaitable<std::optional<Direccion>> resolver_stun(std::string servidor,
                                                        Reloj::time_point limite) {
  const auto dos_puntos = servidor.rfind(':');
  if (dos_puntos == std::string::npos || dos_puntos == 0 || Reloj::now() >= limite)
    co_return std::nullopt;
  std::string host = servidor.substr(0, dos_puntos);
  std::string puerto = servidor.substr(dos_puntos + 1);

  // Shared with the lookup's thread, which may end after the wait.
  auto direccion = std::make_shared<std::optional<Direccion>>();
  std::function<void()> buscar = [direccion, host, puerto] { *direccion = resolver_bloqueando(host, puerto); };
  std::string nombre = "tolva-resolver";
  const auto como = co_await cliente::esperar_en_hilo(std::move(nombre), std::move(buscar), limite);
  if (como != cliente::EnHilo::Hecho) co_return std::nullopt;
  co_return *direccion;
}

asio::awaitable<std::vector<Direccion>> pedir_stun(asio::ip::udp::socket& socket,
                                                   Reloj::time_point limite,
                                                   AjustesStun ajustes) {
  const auto [primero, segundo] = co_await (resolver_stun(ajustes.servidores[0], limite) &&
                                            resolver_stun(ajustes.servidores[1], limite));
  std::map<IdTransaccion, Direccion> pendientes;
  for (const auto& servidor : {primero, segundo}) {
    if (!servidor) continue;
    IdTransaccion id;
    tirar_dados(id);
    const auto peticion = peticion_stun(id);
    const auto [ec, enviados] = co_await socket.async_send_to(
        asio::buffer(peticion), *servidor, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    pendientes.emplace(id, *servidor);
  }

  std::vector<Direccion> encontradas;
  std::array<std::uint8_t, BUFER_STUN> bufer;
  asio::steady_timer espera(co_await asio::this_coro::executor);
  while (!pendientes.empty() && Reloj::now() < limite) {
    espera.expires_at(limite);
    Direccion origen;
    auto r = co_await (
        socket.async_receive_from(asio::buffer(bufer), origen, asio::as_tuple(asio::use_awaitable)) ||
        espera.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    const auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::would_block) continue;
    if (ec) break;
    const auto datagrama = std::span<const std::uint8_t>(bufer.data(), n);
    const auto id = id_de_respuesta(datagrama);
    if (!id || pendientes.erase(*id) == 0) continue;
    const auto d = leer_respuesta_stun(datagrama);
    if (d && std::find(encontradas.begin(), encontradas.end(), *d) == encontradas.end())
      encontradas.push_back(*d);
  }
  co_return encontradas;
}

}  // namespace encuentro::directa
