#include "encuentro/directa/candidatos.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "encuentro/ids.h"

namespace encuentro::directa {

namespace {

constexpr std::string_view PALABRA = "CANDIDATOS ";

std::string escribir_direccion(const Direccion& d) {
  const auto ip = d.address();
  std::string texto;
  if (ip.is_v6()) texto += '[';
  texto += ip.to_string();
  if (ip.is_v6()) texto += ']';
  texto += ':';
  texto += std::to_string(d.port());
  return texto;
}

std::optional<std::uint16_t> leer_puerto(std::string_view t) {
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned valor = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    valor = valor * 10 + static_cast<unsigned>(c - '0');
  }
  if (valor > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(valor);
}

std::optional<Direccion> leer_direccion(std::string_view t) {
  const auto dos_puntos = t.rfind(':');
  if (dos_puntos == std::string_view::npos) return std::nullopt;
  const auto puerto = leer_puerto(t.substr(dos_puntos + 1));
  if (!puerto) return std::nullopt;
  std::string_view host = t.substr(0, dos_puntos);
  boost::system::error_code ec;
  asio::ip::address ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return Direccion(ip, *puerto);
}

// Addresses no probe or QUIC packet may go to.
bool direccion_prohibida(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return true;
  return ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast();
}

// Whether the code point at `i` is white space (Unicode White_Space); its length in `largo`.
bool blanco_en(std::string_view t, std::size_t i, std::size_t& largo) {
  const auto b = static_cast<unsigned char>(t[i]);
  largo = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  largo = std::min(largo, t.size() - i);
  return recortar_espacios(t.substr(i, largo)).empty();
}

// The fields of `t` between runs of white space.
std::vector<std::string_view> partir_en_blancos(std::string_view t) {
  std::vector<std::string_view> campos;
  std::size_t inicio = 0;
  bool en_campo = false;
  std::size_t largo = 1;
  for (std::size_t i = 0; i < t.size(); i += largo) {
    const bool blanco = blanco_en(t, i, largo);
    if (blanco && en_campo) campos.push_back(t.substr(inicio, i - inicio));
    if (!blanco && !en_campo) inicio = i;
    en_campo = !blanco;
  }
  if (en_campo) campos.push_back(t.substr(inicio));
  return campos;
}

std::string minusculas(std::string_view t) {
  std::string r(t);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool adaptador_util(const Adaptador& a) {
  static constexpr std::array<std::string_view, 6> PREFIJOS = {"utun", "tun", "tap",
                                                               "ppp",  "ipsec", "wg"};
  static constexpr std::array<std::string_view, 6> CONTIENE = {
      "vpn", "wireguard", "zerotier", "tailscale", "fortinet", "tap-windows"};
  const std::string nombre = minusculas(a.nombre);
  for (auto p : PREFIJOS)
    if (nombre.starts_with(p)) return false;
  for (auto c : CONTIENE)
    if (nombre.find(c) != std::string::npos) return false;
  if (!a.direccion.is_v4()) return false;
  const auto octetos = a.direccion.to_v4().to_bytes();
  if (octetos[0] == 127) return false;
  if (octetos[0] == 169 && octetos[1] == 254) return false;
  return true;
}

std::vector<Adaptador> listar_adaptadores() {
  std::vector<Adaptador> lista;
  ifaddrs* todas = nullptr;
  if (getifaddrs(&todas) != 0) return lista;
  for (const ifaddrs* i = todas; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      lista.push_back({i->ifa_name, asio::ip::address_v4(ntohl(sa->sin_addr.s_addr))});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(sa->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      lista.push_back({i->ifa_name, asio::ip::address_v6(bytes, sa->sin6_scope_id)});
    }
  }
  freeifaddrs(todas);
  return lista;
}

}  // namespace

std::string linea_candidatos(const Candidatos& c) {
  std::string linea(PALABRA);
  if (c.direcciones.empty()) {
    linea += "-";
  } else {
    for (std::size_t i = 0; i < c.direcciones.size(); ++i) {
      if (i > 0) linea += ",";
      linea += escribir_direccion(c.direcciones[i]);
    }
  }
  if (c.llave) {
    linea += ' ';
    linea += a_hex(c.llave->token);
    linea += ' ';
    linea += a_hex(c.llave->certificado);
  }
  return linea;
}

std::optional<Candidatos> leer_candidatos(std::string_view texto) {
  if (texto.size() < PALABRA.size() || !texto.starts_with(PALABRA)) return std::nullopt;
  if (texto.size() > MAXIMO_LINEA) return std::nullopt;
  const auto campos = partir_en_blancos(texto.substr(PALABRA.size()));
  Candidatos c;
  if (campos.size() == 3) {
    const auto token = desde_hex(campos[1]);
    const auto certificado = desde_hex(campos[2]);
    if (!token || token->size() != LARGO_TOKEN || !certificado) return std::nullopt;
    if (certificado->size() > MAXIMO_CERTIFICADO) return std::nullopt;
    Llave llave;
    std::copy(token->begin(), token->end(), llave.token.begin());
    llave.certificado = std::move(*certificado);
    c.llave = std::move(llave);
  } else if (campos.size() != 1) {
    return std::nullopt;
  }
  if (campos[0] != "-") c.direcciones = leer_direcciones(campos[0]);
  return c;
}

std::vector<Direccion> leer_direcciones(std::string_view texto) {
  std::vector<Direccion> lista;
  std::size_t inicio = 0;
  while (lista.size() < MAXIMO_DIRECCIONES) {
    const auto coma = texto.find(',', inicio);
    const auto pieza = texto.substr(inicio, coma == std::string_view::npos ? texto.npos : coma - inicio);
    if (auto d = leer_direccion(pieza); d && !direccion_prohibida(d->address()))
      lista.push_back(*d);
    if (coma == std::string_view::npos) break;
    inicio = coma + 1;
  }
  return lista;
}

bool token_correcto(const Token& propio, std::span<const std::uint8_t> recibido) {
  if (recibido.size() != propio.size()) return false;
  return sodium_memcmp(propio.data(), recibido.data(), propio.size()) == 0;
}

std::optional<asio::ip::address_v4> siguiente_direccion_util(std::span<const Adaptador>& resto) {
  while (!resto.empty()) {
    const Adaptador& a = resto.front();
    resto = resto.subspan(1);
    if (adaptador_util(a)) return a.direccion.to_v4();
  }
  return std::nullopt;
}

std::vector<asio::ip::address_v4> direcciones_utiles(std::span<const Adaptador> adaptadores) {
  std::vector<asio::ip::address_v4> lista;
  while (auto d = siguiente_direccion_util(adaptadores)) lista.push_back(*d);
  std::sort(lista.begin(), lista.end(),
            [](const auto& a, const auto& b) { return a.to_uint() < b.to_uint(); });
  lista.erase(std::unique(lista.begin(), lista.end()), lista.end());
  return lista;
}

std::vector<asio::ip::address_v4> direcciones_locales(bool remoto) {
  if (!remoto) return {asio::ip::address_v4::loopback()};
  const auto adaptadores = listar_adaptadores();
  return direcciones_utiles(adaptadores);
}

}  // namespace encuentro::directa
