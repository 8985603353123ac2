#pragma once
// The direct stream pair that a successful QUIC race hands to the relay: one bidirectional
// QUIC stream split into a writer half and a reader half. Each half keeps the connection,
// the endpoint and the UDP socket alive; they end when both halves are dropped.
//
// The operations are coroutines for the network runtime; they may be awaited from any
// executor (the work itself runs on the endpoint's strand). One writer and one reader may
// work at the same time; two concurrent writes (or reads) on one half are not allowed.
//
// The halves see the stream through FlujoDirecto, which the QUIC stream implements; the
// relay's tests put a socket pair behind it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace encuentro::directa {

// One bidirectional direct stream as its two halves use it.
class FlujoDirecto {
 public:
  virtual ~FlujoDirecto() = default;
  // Takes up to datos.size() bytes (at least 1 for a non-empty span), waiting for room.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> escribir(
      std::span<const std::uint8_t> datos) = 0;
  // Finishes the sending direction.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> cerrar() = 0;
  // Up to destino.size() bytes, waiting until some arrive; 0 at the end of the peer's data.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> leer(
      std::span<std::uint8_t> destino) = 0;
};

class EscritorDirecto {
 public:
  EscritorDirecto() = default;
  explicit EscritorDirecto(std::shared_ptr<FlujoDirecto> flujo) : flujo_(std::move(flujo)) {}
  EscritorDirecto(EscritorDirecto&&) noexcept = default;
  EscritorDirecto& operator=(EscritorDirecto&&) noexcept = default;
  ~EscritorDirecto();

  // Queues up to datos.size() bytes on the send stream, waiting while the peer's window is
  // full; gives how many were taken (at least 1 for a non-empty span). The bytes are kept
  // until the peer acknowledges them. An error when the connection or stream has ended.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> escribir(
      std::span<const std::uint8_t> datos);
  // Writes all of `datos` (repeated escribir).
  boost::asio::awaitable<std::expected<void, std::error_code>> escribir_todo(
      std::span<const std::uint8_t> datos);
  // Nothing to do: QUIC sends what was written at once. Always succeeds.
  boost::asio::awaitable<std::expected<void, std::error_code>> vaciar();
  // Finishes the send stream (the peer's reader sees its end after the last byte).
  boost::asio::awaitable<std::expected<void, std::error_code>> cerrar();

  explicit operator bool() const { return flujo_ != nullptr; }

 private:
  std::shared_ptr<FlujoDirecto> flujo_;
};

class LectorDirecto {
 public:
  LectorDirecto() = default;
  explicit LectorDirecto(std::shared_ptr<FlujoDirecto> flujo) : flujo_(std::move(flujo)) {}
  LectorDirecto(LectorDirecto&&) noexcept = default;
  LectorDirecto& operator=(LectorDirecto&&) noexcept = default;
  ~LectorDirecto();

  // Reads up to destino.size() bytes, waiting until some arrive; 0 means the peer finished
  // its send stream (end of data). An error when the connection or stream broke.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> leer(
      std::span<std::uint8_t> destino);

  explicit operator bool() const { return flujo_ != nullptr; }

 private:
  std::shared_ptr<FlujoDirecto> flujo_;
};

struct ParDirecto {
  EscritorDirecto escritor;
  LectorDirecto lector;
};

}  // namespace encuentro::directa
