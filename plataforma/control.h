#pragma once
// What the service manager (systemd) sees of a service: its readiness and stop notices, and
// the signals with which it is told to stop.

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace plataforma {

// Whether systemd started this process as a notify service (it gave a NOTIFY_SOCKET).
bool bajo_gestor_de_servicios();

// One state line to the service manager ("READY=1", "STOPPING=1"); nothing outside it.
void avisar_gestor(std::string_view estado);

// SIGTERM and SIGINT, taken on a thread of their own ("tolva-senales") with sigwait: never in a
// handler. Must be made before any other thread starts, so every thread inherits them blocked.
class SenalesDeParada {
 public:
  // `al_recibir` runs on the signal thread with the signal's number.
  explicit SenalesDeParada(std::function<void(int)> al_recibir);
  ~SenalesDeParada();
  SenalesDeParada(const SenalesDeParada&) = delete;
  SenalesDeParada& operator=(const SenalesDeParada&) = delete;

 private:
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

}  // namespace plataforma
