#include "encuentro/cliente/registro.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace encuentro::cliente {

std::string_view nombre_de_estado(EstadoServidor::Tipo tipo) {
  switch (tipo) {
    case EstadoServidor::Tipo::Conectando: return "conectando";
    case EstadoServidor::Tipo::EnLinea: return "enLinea";
    case EstadoServidor::Tipo::SinConexion: return "sinConexion";
    case EstadoServidor::Tipo::Rechazado: return "rechazado";
  }
  return "conectando";
}

namespace {

// Decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> leer_numero(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t valor = 0;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), valor);
  if (ec != std::errc() || fin != t.data() + t.size()) return std::nullopt;
  return valor;
}

}  // namespace

std::optional<Llamada> leer_llamada(std::string_view linea) {
  constexpr std::string_view PREFIJO = "LLAMADA ";
  if (!linea.starts_with(PREFIJO)) return std::nullopt;
  linea.remove_prefix(PREFIJO.size());
  std::vector<std::string_view> partes;
  for (;;) {
    const auto espacio = linea.find(' ');
    partes.push_back(linea.substr(0, espacio));
    if (espacio == std::string_view::npos) break;
    linea.remove_prefix(espacio + 1);
  }
  auto numero = leer_numero(partes[0]);
  if (!numero) return std::nullopt;
  if (partes.size() == 1) return Llamada{*numero, false, std::nullopt};
  if (partes.size() > 3 || partes[1] != "desatendido") return std::nullopt;
  if (partes.size() == 2) return Llamada{*numero, true, std::nullopt};
  return Llamada{*numero, true, std::string(partes[2])};
}

void InformeEstado::poner_estado_servidor(EstadoServidor nuevo) {
  if (ultimo_ == nuevo) return;
  ultimo_ = nuevo;
  if (sumidero_) sumidero_(nuevo);
}

Tiempos::ms siguiente_espera(Tiempos::ms actual, Desenlace desenlace, const Tiempos& tiempos) {
  switch (desenlace) {
    case Desenlace::Rechazo: return tiempos.espera_rechazo;
    case Desenlace::Fallo: return std::min(actual * 2, tiempos.espera_maxima);
    case Desenlace::Perdida: return tiempos.espera_inicial;
  }
  return tiempos.espera_inicial;
}

}  // namespace encuentro::cliente
