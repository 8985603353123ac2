#include "plataforma/control.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "plataforma/hilos.h"

namespace plataforma {

namespace {

sigset_t senales_de_parada() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

}  // namespace

bool bajo_gestor_de_servicios() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

void avisar_gestor(std::string_view estado) { sd_notify(0, std::string(estado).c_str()); }

SenalesDeParada::SenalesDeParada(std::function<void(int)> al_recibir) {
  const sigset_t s = senales_de_parada();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  hilo_ = lanzar_hilo("tolva-senales", [this, al_recibir = std::move(al_recibir)] {
    const sigset_t espera = senales_de_parada();
    for (;;) {
      int senal = 0;
      if (sigwait(&espera, &senal) != 0) continue;
      if (fin_.load()) return;
      al_recibir(senal);
    }
  });
}

SenalesDeParada::~SenalesDeParada() {
  fin_.store(true);
  pthread_kill(hilo_.native_handle(), SIGTERM);
  hilo_.join();
}

}  // namespace plataforma
