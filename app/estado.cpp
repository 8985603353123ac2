#include "app/estado.h"

#include <cstdio>
#include <cstdlib>

#include "encuentro/ids.h"
#include "nucleo/boleto.h"

namespace app {

Estado::Estado(std::filesystem::path ruta, const Ajustes& a, std::string primer_codigo,
               bool iniciar, bool compartir, OpcionesEstado opciones)
    : ruta_ajustes(std::move(ruta)),
      identidad(a.identidad),
      al_iniciar(iniciar),
      compartir_al_abrir(compartir),
      codigo(std::make_shared<nucleo::anfitrion::CodigoCompartido>(std::move(primer_codigo))),
      servidor(Orden::Servidor, a.servidor),
      cuenta(Orden::Cuenta, a.cuenta),
      desatendido(Orden::Desatendido, a.desatendido),
      empresa(Orden::Empresa, a.empresa),
      cliente_cuenta(std::move(opciones.cuenta)),
      llavero(opciones.llavero ? *opciones.llavero : Llavero::del_proceso()),
      hospedaje_(opciones.hospedaje),
      reloj_(std::move(opciones.reloj)) {}

Hospedaje& Estado::hospedaje() {
  if (!hospedaje_) {
    std::fprintf(stderr, "brena-tolva: error interno: el estado no tiene con quién compartir\n");
    std::abort();
  }
  return *hospedaje_;
}

std::uint64_t Estado::ahora() const { return reloj_ ? reloj_() : nucleo::boleto::ahora_unix(); }

void guardar_ajustes(Estado& e) {
  {
    std::lock_guard g(e.m_guardado_);
    const Ajustes a = e.ajustes();
    (void)escribir_ajustes(e.ruta_ajustes, a);
  }
  e.hospedaje().sincronizar_servicio(e);
}

Ajustes Estado::ajustes() {
  Ajustes a;
  a.identidad = identidad;
  auto s = servidor.bloquear();
  auto c = cuenta.bloquear();
  auto d = desatendido.bloquear();
  auto e = empresa.bloquear();
  a.servidor = *s;
  a.cuenta = *c;
  a.desatendido = *d;
  a.empresa = *e;
  return a;
}

void Estado::encolar_soltado(std::vector<std::filesystem::path> rutas,
                             std::chrono::steady_clock::time_point instante) {
  soltados.con([&](std::deque<Soltado>& cola) {
    cola.push_back(Soltado{std::move(rutas), instante});
    while (cola.size() > SOLTADOS_MAXIMOS) cola.pop_front();
  });
}

std::optional<std::string> servidor_configurado(Estado& e) {
  std::string t(encuentro::recortar_espacios(e.servidor.leer()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> base_api_configurada(Estado& e) {
  auto s = servidor_configurado(e);
  if (!s) return std::nullopt;
  return base_api(*s);
}

}  // namespace app
