#include "servicio/supervision.h"

namespace servicio {

void Supervision::despertar() {
  {
    std::lock_guard l(m_despierto_);
    despierto_ = true;
  }
  senal_.notify_all();
}

void Supervision::esperar(std::chrono::milliseconds espera) {
  const auto limite = std::chrono::steady_clock::now() + espera;
  std::unique_lock l(m_despierto_);
  senal_.wait_until(l, limite, [&] { return despierto_; });
  despierto_ = false;
}

void Supervision::pedir_compartir(PedidoApp pedido) {
  {
    std::lock_guard l(m_pedido_);
    pedido_ = std::move(pedido);
  }
  despertar();
}

void Supervision::dejar_de_compartir(pid_t pid) {
  {
    std::lock_guard l(m_pedido_);
    if (pedido_ && pedido_->proceso.es(pid)) pedido_.reset();
  }
  despertar();
}

}  // namespace servicio
