#pragma once
// An unbounded first-in-first-out queue between two threads. Putting never blocks; taking
// blocks until there is something or the queue is closed and empty.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace nucleo::captura {

template <typename T>
class Cola {
 public:
  // False when the queue is closed (the other end is gone).
  bool poner(T v) {
    {
      std::lock_guard l(m_);
      if (cerrada_) return false;
      cosas_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // None once the queue is closed and empty.
  std::optional<T> tomar() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return cerrada_ || !cosas_.empty(); });
    if (cosas_.empty()) return std::nullopt;
    T v = std::move(cosas_.front());
    cosas_.pop_front();
    return v;
  }

  void cerrar() {
    {
      std::lock_guard l(m_);
      cerrada_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> cosas_;
  bool cerrada_ = false;
};

}  // namespace nucleo::captura
