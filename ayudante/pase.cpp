#include "ayudante/pase.h"

#include <fmt/format.h>

#include "app/cuenta.h"
#include "ayudante/registro.h"

namespace ayudante {

namespace {

std::uint64_t ahora_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

ProveedorPase::ProveedorPase(const std::string& servidor, std::string credencial,
                             AjustesPase ajustes)
    : credencial_(std::move(credencial)), base_(app::base_api(servidor)), ajustes_(std::move(ajustes)) {}

std::optional<std::string> ProveedorPase::pedir_pase() {
  if (!base_) return std::nullopt;
  std::lock_guard l(m_);
  const std::uint64_t ahora = ajustes_.reloj ? ajustes_.reloj() : ahora_unix();
  if (guardado_ && guardado_->vence > ahora + MARGEN_PASE) return guardado_->pase;

  app::ClienteCuenta cliente;
  cliente.limite = ajustes_.limite;
  cliente.ca_de_pruebas = ajustes_.ca_de_pruebas;
  auto r = cliente.pedir({app::Metodo::Post, *base_ + "/pase", credencial_, std::nullopt,
                          app::Json::object(), true});
  if (r && r->estado >= 400) r = std::unexpected(fmt::format("el servidor contestó {}", r->estado));
  if (!r) {
    escribir_registro_ayudante(fmt::format("pase: la web no contestó ({})", r.error()));
    return std::nullopt;
  }
  if (r->excedido) return std::nullopt;
  const app::Json v = app::Json::parse(r->cuerpo, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto pase = v.find("pase");
  auto vence = v.find("vence");
  if (pase == v.end() || !pase->is_string() || vence == v.end()) return std::nullopt;
  auto segundos = app::entero_sin_signo(*vence);
  if (!segundos) return std::nullopt;
  guardado_ = Guardado{pase->get<std::string>(), *segundos};
  return guardado_->pase;
}

encuentro::cliente::ProveedorPase crear_proveedor_pase(std::shared_ptr<ProveedorPase> p) {
  return [p = std::move(p)] { return p->pedir_pase(); };
}

}  // namespace ayudante
