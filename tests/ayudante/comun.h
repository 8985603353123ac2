#pragma once
// What the helper's tests share: a log folder of their own named in the environment, the
// lines written to it, and the helper's own log lines without their time of day.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plataforma/tuberia.h"
#include "tests/fixtures/servicio_prueba.h"

namespace prueba {

namespace fs = std::filesystem;

// "HH:MM:SS " is 9 bytes.
inline std::string sin_hora(const std::string& l) { return l.size() >= 9 ? l.substr(9) : l; }

inline std::vector<std::string> lineas_de(const fs::path& ruta) {
  std::vector<std::string> r;
  std::ifstream f(ruta, std::ios::binary);
  std::string l;
  while (std::getline(f, l)) r.push_back(sin_hora(l));
  return r;
}

// ayudante.log goes to a folder of the test's, as TOLVA_CARPETA_REGISTROS names it.
class ConRegistro : public ::testing::Test {
 protected:
  ConRegistro() { ::setenv("TOLVA_CARPETA_REGISTROS", (carpeta_ / "registros").c_str(), 1); }
  ~ConRegistro() override { ::unsetenv("TOLVA_CARPETA_REGISTROS"); }

  fs::path archivo_registro() const { return carpeta_ / "registros" / "ayudante.log"; }
  std::vector<std::string> registro() const { return lineas_de(archivo_registro()); }

  fixtures::CarpetaPrueba carpeta_{"tolva-ayudante"};
};

// The service's side of the socket, played by the test: every request is kept and answered
// with what `responder` gives (nothing: no reply, the connection is just closed).
class ServicioGuion {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string&)>;
  ServicioGuion(fs::path socket, Responder responder) : socket_(std::move(socket)) {
    auto e = plataforma::EscuchaTuberia::crear(socket_);
    if (!e) throw std::runtime_error("no se pudo escuchar en el socket de prueba");
    escucha_.emplace(std::move(*e));
    hilo_ = std::thread([this, responder = std::move(responder)] {
      for (;;) {
        auto c = escucha_->aceptar(std::chrono::seconds(2));
        if (!c) return;
        auto pedido = c->leer();
        if (!pedido) continue;
        {
          std::lock_guard l(m_);
          pedidos_.push_back(*pedido);
        }
        if (auto r = responder(*pedido)) c->responder(*r);
      }
    });
  }
  ~ServicioGuion() {
    escucha_->cerrar();
    hilo_.join();
  }
  const fs::path& socket() const { return socket_; }
  std::vector<std::string> pedidos() const {
    std::lock_guard l(m_);
    return pedidos_;
  }

 private:
  fs::path socket_;
  std::optional<plataforma::EscuchaTuberia> escucha_;
  mutable std::mutex m_;
  std::vector<std::string> pedidos_;
  std::thread hilo_;
};

}  // namespace prueba
