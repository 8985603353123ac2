#pragma once
// One lock per changeable member of the app state, and the order they may be held in.
//
// A member is locked only to copy or replace its value. Two members are held at once only in
// the fixed order of `Orden` (the host slot first, then server, account, unattended flag,
// company); every other member is never held together with another. No member lock is held
// across an account request, a credential-store call or a pipe request, except the host
// slot's, which stays held while a host is stopped and another started. A thread that breaks
// these rules, or lets an exception out of a locked region, ends the process: a half-done
// change is never repaired.

#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace app {

enum class Orden : std::uint8_t {
  Sola = 0,  // never held together with another member
  Anfitrion = 1,
  Servidor = 2,
  Cuenta = 3,
  Desatendido = 4,
  Empresa = 5,
};

namespace candados {
// Record of the calling thread's held member locks; a lock out of order ends the process.
void tomado(Orden o);
void soltado(Orden o);
// Ends the process when the calling thread holds a member lock other than the host slot's:
// `que` names the request that was about to run. The account client and the store call it
// before each request; so does every other blocking request (the service pipe).
void exigir_libre(const char* que);
// How many member locks the calling thread holds.
int sostenidos();
// An exception is leaving a locked region: ends the process.
[[noreturn]] void excepcion_dentro();
}  // namespace candados

// One member and its lock.
template <typename T>
class Celda {
 public:
  explicit Celda(Orden orden, T valor = T{}) : orden_(orden), valor_(std::move(valor)) {}
  Celda(const Celda&) = delete;
  Celda& operator=(const Celda&) = delete;

  // The member locked for as long as the object lives; several are released in reverse order.
  class Candado {
   public:
    explicit Candado(Celda& c) : c_(c), excepciones_(std::uncaught_exceptions()) {
      candados::tomado(c_.orden_);
      c_.m_.lock();
    }
    ~Candado() {
      if (std::uncaught_exceptions() > excepciones_) candados::excepcion_dentro();
      c_.m_.unlock();
      candados::soltado(c_.orden_);
    }
    Candado(const Candado&) = delete;
    Candado& operator=(const Candado&) = delete;
    T& operator*() { return c_.valor_; }
    T* operator->() { return &c_.valor_; }

   private:
    Celda& c_;
    int excepciones_;
  };

  Candado bloquear() { return Candado(*this); }

  // A copy taken under the lock.
  T leer()
    requires std::is_copy_constructible_v<T>
  {
    Candado c(*this);
    return *c;
  }
  void poner(T v) {
    Candado c(*this);
    *c = std::move(v);
  }
  // The value, leaving an empty one.
  T tomar() {
    Candado c(*this);
    return std::exchange(*c, T{});
  }
  // Runs `f` on the value under the lock. An exception out of `f` ends the process.
  template <typename F>
  auto con(F&& f) -> decltype(f(std::declval<T&>())) {
    Candado c(*this);
    return f(*c);
  }

 private:
  const Orden orden_;
  std::mutex m_;
  T valor_;
};

}  // namespace app
