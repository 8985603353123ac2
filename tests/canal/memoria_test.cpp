// What the reader asks of memory for a frame whose bytes have not arrived. This program's
// replaceable operators new and delete pass through to malloc and free, noting the largest
// request made while a test measures.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "nucleo/canal.h"
#include "tests/fixtures/red.h"

namespace {

std::atomic<bool> midiendo{false};
std::atomic<std::size_t> mayor{0};

void* pedir(std::size_t n) noexcept {
  if (midiendo.load(std::memory_order_relaxed)) {
    std::size_t v = mayor.load(std::memory_order_relaxed);
    while (n > v && !mayor.compare_exchange_weak(v, n, std::memory_order_relaxed)) {
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* pedir_o_lanzar(std::size_t n) {
  if (void* p = pedir(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return pedir_o_lanzar(n); }
void* operator new[](std::size_t n) { return pedir_o_lanzar(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return pedir(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return pedir(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace nucleo;

// A header that announces 16 MiB, a few bytes, then the end of the stream: the reader fails
// having asked for little more than what came, not for the announced size.
TEST(Memoria, UnaCabeceraSolaNoReservaLoQueAnuncia) {
  for (std::size_t llegan : {0u, 10u, 100000u}) {
    SCOPED_TRACE(llegan);
    auto [crudo, otro] = fixtures::par_tcp();
    auto c = canal::crear_canal(otro.get());
    ASSERT_TRUE(c);
    protocolo::Bytes t = {0x01, 0x00, 0x00, 0x00, canal::CLASE_PLANA};
    t.resize(t.size() + llegan, 0x5A);
    ASSERT_EQ(::send(crudo.get(), t.data(), t.size(), MSG_NOSIGNAL), static_cast<ssize_t>(t.size()));
    ::shutdown(crudo.get(), SHUT_WR);
    mayor = 0;
    midiendo = true;
    auto m = canal::recibir_mensaje(c->lector);
    midiendo = false;
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().tipo, ErrorNucleo::Tipo::Red);
    EXPECT_LE(mayor.load(), std::max<std::size_t>(2 * llegan, canal::PRIMER_TRAMO)) << mayor.load();
  }
}

}  // namespace
