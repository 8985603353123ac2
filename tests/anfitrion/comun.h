#pragma once
// A host with scripted providers and short time limits, its notices and log lines, and
// viewers connected to it over real loopback sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nucleo/anfitrion.h"
#include "nucleo/registro.h"
#include "tests/fixtures/dobles_sesion.h"
#include "tests/fixtures/red.h"
#include "tests/fixtures/visor_guion.h"

namespace prueba {

namespace an = nucleo::anfitrion;
namespace pr = nucleo::protocolo;
using namespace std::chrono_literals;

inline an::Tiempos tiempos_cortos() {
  an::Tiempos t;
  t.espera_lectura = 3000ms;
  t.plazo_admision = 5000ms;
  t.pausa_fallo = 1ms;
  t.rechazo_lectura = 200ms;
  t.rechazo_total = 500ms;
  t.sondeo_aceptar = 5ms;
  t.paso_confirmacion = 20ms;
  t.umbral_refresco = 10ms;
  t.espera_captura = 5ms;
  t.primera_imagen = 1000ms;
  t.entrada.intervalo_bloqueo = 10ms;
  t.portapapeles.espera_recibido = 10ms;
  return t;
}

inline an::Configuracion configuracion_base() {
  an::Configuracion c;
  c.nombre = "equipo de prueba";
  c.cuadros_por_segundo = 200;
  return c;
}

// Polls `p` until it holds (bounded, generously).
template <typename Pred>
bool esperar_que(Pred p, std::chrono::milliseconds limite = 10000ms) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!p()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Everything that happened, visible to the test thread.
template <typename T>
class Buzon {
 public:
  void poner(T v) {
    {
      std::lock_guard l(m_);
      cosas_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::vector<T> copia() {
    std::lock_guard l(m_);
    return cosas_;
  }
  // Waits (bounded, generously) until `pred` holds over what came so far.
  bool esperar(const std::function<bool(const std::vector<T>&)>& pred,
               std::chrono::milliseconds limite = 10000ms) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limite, [&] { return pred(cosas_); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> cosas_;
};

struct LineaRegistro {
  nucleo::registro::Nivel nivel;
  std::string texto;
};

class Banco {
 public:
  explicit Banco(an::Configuracion c = configuracion_base(), an::Tiempos t = tiempos_cortos(),
                 std::string codigo = "123456") {
    nucleo::registro::instalar_sumidero(
        [this](nucleo::registro::Nivel n, std::string_view, std::string_view texto) {
          registro.poner({n, std::string(texto)});
        });
    auto h = an::crear_anfitrion(std::move(c), std::move(codigo), t);
    EXPECT_TRUE(h.has_value());
    host = *h;
    host->proveedor_captura = fixtures::proveedor_patron(patron);
    host->elegir_codificador = [cc = codificador](std::uint8_t, const nucleo::codificar::ParametrosCodificador&) {
      return fixtures::codificador_guion(cc);
    };
    host->proveedor_entrada = fixtures::proveedor_entrada_guion(entrada);
    host->gancho_eventos = [this](const an::EventoAnfitrion& e) { eventos.poner(e); };
  }

  ~Banco() {
    an::detener(*host);
    an::esperar_sesiones(*host);
    nucleo::registro::instalar_sumidero({});
  }

  // A viewer handed to the host as a connection from `direccion`.
  fixtures::VisorGuion conectar(bool desatendido = false,
                                std::optional<std::string> boleto = std::nullopt,
                                std::string direccion = "127.0.0.1:5000") {
    auto [cliente, servidor] = fixtures::par_tcp();
    an::aceptar_sesion(host, an::Socket(servidor.release()), std::move(direccion), desatendido,
                       std::move(boleto));
    return fixtures::VisorGuion(std::move(cliente));
  }

  // Waits for every session thread; the host is free afterwards.
  void esperar_fin() { an::esperar_sesiones(*host); }

  template <typename T>
  std::vector<T> eventos_de() {
    std::vector<T> r;
    for (auto& e : eventos.copia()) {
      if (auto* p = std::get_if<T>(&e)) r.push_back(*p);
    }
    return r;
  }

  template <typename T>
  bool esperar_evento() {
    return eventos.esperar([](const std::vector<an::EventoAnfitrion>& v) {
      return std::any_of(v.begin(), v.end(), [](auto& e) { return std::holds_alternative<T>(e); });
    });
  }

  int lineas_con(std::string_view trozo) {
    int n = 0;
    for (auto& l : registro.copia()) n += l.texto.find(trozo) != std::string::npos;
    return n;
  }

  std::shared_ptr<fixtures::ControlPatron> patron = std::make_shared<fixtures::ControlPatron>();
  std::shared_ptr<fixtures::ControlCodificador> codificador =
      std::make_shared<fixtures::ControlCodificador>();
  std::shared_ptr<fixtures::RegistroEntrada> entrada = std::make_shared<fixtures::RegistroEntrada>();
  Buzon<an::EventoAnfitrion> eventos;
  Buzon<LineaRegistro> registro;
  std::shared_ptr<an::Anfitrion> host;
};

// The refusal text of a failed admission, or "" when it was not a refusal.
inline std::string rechazo_de(const nucleo::ErrorNucleo& e) {
  return e.tipo == nucleo::ErrorNucleo::Tipo::Rechazado ? e.texto : std::string{};
}

}  // namespace prueba
