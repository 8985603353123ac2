#include "encuentro/cliente/peticiones.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace encuentro::cliente {

namespace {

// Decimal digits with an optional leading "+", fitting in T.
template <typename T>
std::optional<T> leer_sin_signo(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  T valor{};
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), valor);
  if (ec != std::errc() || fin != t.data() + t.size()) return std::nullopt;
  return valor;
}

bool es_ipv4(const std::string& t, in_addr* salida = nullptr) {
  in_addr a{};
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  if (salida) *salida = a;
  return true;
}

bool es_ipv6(const std::string& t, in6_addr* salida = nullptr) {
  in6_addr a{};
  if (inet_pton(AF_INET6, t.c_str(), &a) != 1) return false;
  if (salida) *salida = a;
  return true;
}

}  // namespace

std::string url_de_servidor(std::string_view servidor) {
  std::string_view t = recortar_espacios(servidor);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.starts_with("ws://") || t.starts_with("wss://")) return std::string(t) + "/";

  std::string host(t);
  std::optional<std::string> puerto;
  if (const auto dos_puntos = t.rfind(':'); dos_puntos != std::string_view::npos) {
    const std::string_view tras = t.substr(dos_puntos + 1);
    if (auto valor = leer_sin_signo<std::uint16_t>(tras)) {
      host = std::string(t.substr(0, dos_puntos));
      // A port written with a sign is written back as its plain value, so the address stays
      // valid.
      puerto = tras.starts_with('+') ? std::to_string(*valor) : std::string(tras);
    }
  }
  const std::string puerto_o_defecto = puerto.value_or(std::to_string(PUERTO_ENCUENTRO));
  if (host == "localhost" || es_ipv4(host) || es_ipv6(host) || puerto)
    return fmt::format("ws://{}:{}/", host, puerto_o_defecto);
  return fmt::format("wss://{}/", host);
}

bool servidor_remoto(std::string_view servidor) {
  const std::string url = url_de_servidor(servidor);
  std::string_view t = url;
  if (const auto p = t.find("://"); p != std::string_view::npos) t.remove_prefix(p + 3);
  if (const auto p = t.find("://"); p != std::string_view::npos) t = t.substr(0, p);
  t = t.substr(0, t.find('/'));
  if (const auto p = t.rfind(':'); p != std::string_view::npos) t = t.substr(0, p);
  while (t.starts_with('[')) t.remove_prefix(1);
  while (t.ends_with(']')) t.remove_suffix(1);
  const std::string host(t);
  if (host == "localhost") return false;
  in_addr v4{};
  if (es_ipv4(host, &v4)) return (ntohl(v4.s_addr) >> 24) != 127;
  in6_addr v6{};
  if (es_ipv6(host, &v6)) return !IN6_IS_ADDR_LOOPBACK(&v6);
  return true;
}

ResultadoEncuentro<void> juzgar_respuesta(std::string_view linea, std::string_view palabra) {
  if (linea == palabra || (linea.size() > palabra.size() && linea.starts_with(palabra) &&
                           linea[palabra.size()] == ' '))
    return {};
  if (linea.starts_with("CUENTA ")) return std::unexpected(ErrorEncuentro::cuenta(std::string(linea.substr(7))));
  if (linea.starts_with("ERROR ")) return std::unexpected(ErrorEncuentro::rechazado(std::string(linea.substr(6))));
  return std::unexpected(ErrorEncuentro::protocolo(std::string(linea)));
}

asio::awaitable<ResultadoEncuentro<Respuesta>> pedir_al_servidor(std::string servidor,
                                                                 std::string comando,
                                                                 std::string palabra,
                                                                 Tiempos tiempos) {
  std::string url = url_de_servidor(servidor);
  auto conexion = co_await abrir_ws(std::move(url), tiempos);
  if (!conexion) co_return std::unexpected(conexion.error());
  const std::string peticion = fmt::format("{} {}", PROTOCOLO, comando);
  auto enviado = co_await (*conexion)->mandar_texto(peticion);
  if (!enviado) co_return std::unexpected(enviado.error());
  auto linea = co_await (*conexion)->esperar_texto(tiempos.respuesta);
  if (!linea) co_return std::unexpected(linea.error());
  if (auto juicio = juzgar_respuesta(*linea, palabra); !juicio)
    co_return std::unexpected(juicio.error());
  co_return Respuesta{std::move(*conexion), std::move(*linea)};
}

std::vector<IdEquipo> leer_ids_en_linea(std::string_view lista) {
  std::vector<IdEquipo> ids;
  for (;;) {
    const auto coma = lista.find(',');
    if (auto id = leer_sin_signo<IdEquipo>(lista.substr(0, coma))) ids.push_back(*id);
    if (coma == std::string_view::npos) break;
    lista.remove_prefix(coma + 1);
  }
  return ids;
}

asio::awaitable<ResultadoEncuentro<std::vector<IdEquipo>>> consultar_en_linea(
    std::string servidor, std::vector<IdEquipo> ids, Tiempos tiempos) {
  std::string comando = fmt::format("CONSULTAR {}", fmt::join(ids, ","));
  std::string palabra = "EN-LINEA";
  auto r = co_await pedir_al_servidor(std::move(servidor), std::move(comando), std::move(palabra),
                                      tiempos);
  if (!r) co_return std::unexpected(r.error());
  // Dropped at once, without a close handshake.
  r->conexion.reset();
  constexpr std::string_view PREFIJO = "EN-LINEA ";
  std::string_view linea = r->linea;
  if (linea.size() > PREFIJO.size() && linea.starts_with(PREFIJO))
    co_return leer_ids_en_linea(linea.substr(PREFIJO.size()));
  co_return std::vector<IdEquipo>{};
}

}  // namespace encuentro::cliente
