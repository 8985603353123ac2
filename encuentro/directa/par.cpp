#include "encuentro/directa/par.h"

namespace encuentro::directa {

namespace {
template <typename T>
using Espera = boost::asio::awaitable<std::expected<T, std::error_code>>;

std::error_code sin_flujo() { return std::make_error_code(std::errc::not_connected); }
}  // namespace

EscritorDirecto::~EscritorDirecto() = default;
LectorDirecto::~LectorDirecto() = default;

Espera<std::size_t> EscritorDirecto::escribir(std::span<const std::uint8_t> datos) {
  if (!flujo_) co_return std::unexpected(sin_flujo());
  auto f = flujo_;
  co_return co_await f->escribir(datos);
}

Espera<void> EscritorDirecto::escribir_todo(std::span<const std::uint8_t> datos) {
  while (!datos.empty()) {
    auto n = co_await escribir(datos);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    datos = datos.subspan(*n);
  }
  co_return std::expected<void, std::error_code>{};
}

Espera<void> EscritorDirecto::vaciar() { co_return std::expected<void, std::error_code>{}; }

Espera<void> EscritorDirecto::cerrar() {
  if (!flujo_) co_return std::unexpected(sin_flujo());
  auto f = flujo_;
  co_return co_await f->cerrar();
}

Espera<std::size_t> LectorDirecto::leer(std::span<std::uint8_t> destino) {
  if (!flujo_) co_return std::unexpected(sin_flujo());
  auto f = flujo_;
  co_return co_await f->leer(destino);
}

}  // namespace encuentro::directa
