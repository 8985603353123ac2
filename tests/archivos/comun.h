#pragma once
// Helpers of the file-transfer tests: a temporary folder, and the two ends of a session joined
// by a real loopback TCP connection carrying encoded messages, each end with its own
// `Transferencias`: a host that routes every message to the host handlers, and a scripted
// viewer that receives, acknowledges and sends with the shared operations.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nucleo/archivos.h"
#include "nucleo/protocolo.h"
#include "tests/fixtures/red.h"

namespace prueba {

namespace fs = std::filesystem;
namespace ar = nucleo::archivos;
namespace pr = nucleo::protocolo;

// Long enough never to matter on a working build; only a hang reaches it.
inline constexpr auto PACIENCIA = std::chrono::seconds(60);

class CarpetaTemporal {
 public:
  CarpetaTemporal() {
    std::string plantilla = (fs::temp_directory_path() / "tolva-archivos-XXXXXX").string();
    if (!mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp falló");
    ruta_ = plantilla;
  }
  ~CarpetaTemporal() {
    std::error_code ec;
    fs::remove_all(ruta_, ec);
  }
  const fs::path& ruta() const { return ruta_; }
  fs::path operator/(const std::string& n) const { return ruta_ / n; }

 private:
  fs::path ruta_;
};

inline std::vector<std::uint8_t> azar(std::size_t n, unsigned semilla = 7) {
  std::mt19937 g(semilla);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

inline void escribir(const fs::path& p, const std::vector<std::uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}
inline void escribir(const fs::path& p, std::string_view d) {
  std::ofstream f(p, std::ios::binary);
  f << d;
}
inline std::vector<std::uint8_t> leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
// The names in a folder, sorted.
inline std::vector<std::string> nombres_en(const fs::path& carpeta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(carpeta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// One end of the connection: frames of u32 length + encoded message, one writer at a time,
// and a reader thread handing each decoded message to `al_recibir`.
class Extremo {
 public:
  explicit Extremo(fixtures::Fd fd) : fd_(std::move(fd)) {}
  ~Extremo() { cerrar(); }

  void empezar(std::function<void(pr::Mensaje)> al_recibir) {
    lector_ = std::thread([this, f = std::move(al_recibir)] {
      for (;;) {
        std::uint8_t cab[4];
        if (!leer_exacto(cab, 4)) return;
        std::uint32_t n = (std::uint32_t{cab[0]} << 24) | (std::uint32_t{cab[1]} << 16) |
                          (std::uint32_t{cab[2]} << 8) | cab[3];
        pr::Bytes carga(n);
        if (!leer_exacto(carga.data(), n)) return;
        auto m = pr::decodificar_mensaje(std::move(carga));
        if (!m) {
          ADD_FAILURE() << "mensaje que no se decodifica";
          return;
        }
        f(std::move(*m));
      }
    });
  }

  nucleo::Resultado<void> enviar(const pr::Mensaje& m) {
    pr::Bytes b(4);
    if (auto r = pr::codificar_en(b, m); !r) return r;
    auto n = static_cast<std::uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::lock_guard l(escritura_);
    std::size_t hecho = 0;
    while (hecho < b.size()) {
      ssize_t w = ::send(fd_.get(), b.data() + hecho, b.size() - hecho, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(nucleo::error_de_sistema());
      hecho += static_cast<std::size_t>(w);
    }
    return {};
  }

  ar::Enviar enviador() {
    return [this](const pr::Mensaje& m) { return enviar(m); };
  }

  // Ends both directions and waits for the reader.
  void cerrar() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (lector_.joinable()) lector_.join();
  }

 private:
  bool leer_exacto(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_.get(), p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  fixtures::Fd fd_;
  std::mutex escritura_;
  std::thread lector_;
};

// Everything an end saw and did, for the test to wait on.
class Registro {
 public:
  void anotar(pr::Mensaje m) {
    {
      std::lock_guard l(m_);
      mensajes_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  void anotar_fin(std::uint32_t id, std::string resultado) {
    {
      std::lock_guard l(m_);
      fines_[id] = std::move(resultado);
    }
    cv_.notify_all();
  }
  // The other side's word on a transfer; the sender's own outcome, when it has one, stands
  // over it whichever comes first.
  void anotar_fin_si_falta(std::uint32_t id, std::string resultado) {
    {
      std::lock_guard l(m_);
      fines_.try_emplace(id, std::move(resultado));
    }
    cv_.notify_all();
  }
  // Waits until `listo` holds over the messages so far.
  bool esperar(const std::function<bool(const std::vector<pr::Mensaje>&)>& listo) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, PACIENCIA, [&] { return listo(mensajes_); });
  }
  // Waits for the outcome of transfer id: "ok:<path>" or "ok" or the failure text.
  std::string fin(std::uint32_t id) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, PACIENCIA, [&] { return fines_.count(id) > 0; })) return "(nunca)";
    return fines_[id];
  }
  std::vector<pr::Mensaje> mensajes() {
    std::lock_guard l(m_);
    return mensajes_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<pr::Mensaje> mensajes_;
  std::map<std::uint32_t, std::string> fines_;
};

template <typename T>
std::size_t contar(const std::vector<pr::Mensaje>& ms) {
  return static_cast<std::size_t>(
      std::count_if(ms.begin(), ms.end(), [](const pr::Mensaje& m) { return std::holds_alternative<T>(m); }));
}
template <typename T>
std::optional<T> ultimo(const std::vector<pr::Mensaje>& ms) {
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (auto* p = std::get_if<T>(&*it)) return *p;
  return std::nullopt;
}

// A host end and a scripted viewer end over one loopback TCP connection.
struct Sesion {
  CarpetaTemporal carpeta_host;
  CarpetaTemporal carpeta_visor;
  std::shared_ptr<ar::Transferencias> t_host = std::make_shared<ar::Transferencias>();
  std::shared_ptr<ar::Transferencias> t_visor = std::make_shared<ar::Transferencias>();
  std::unique_ptr<Extremo> host;
  std::unique_ptr<Extremo> visor;
  ar::ContextoArchivos contexto;
  ar::Tiempos tiempos;
  Registro lo_del_host;   // what reached the host, and its notices as fines
  Registro lo_del_visor;  // what reached the viewer, and its transfer outcomes
  std::mutex m_avisos;
  std::vector<ar::AvisoArchivo> avisos;
  // The viewer acknowledges chunks and handles messages; false makes it only record them.
  std::atomic<bool> visor_atiende{true};

  explicit Sesion(ar::Tiempos t = {}, std::optional<ar::GanchosUsuario> usuario = std::nullopt)
      : tiempos(t) {
    auto [a, b] = fixtures::par_tcp();
    host = std::make_unique<Extremo>(std::move(a));
    visor = std::make_unique<Extremo>(std::move(b));
    contexto.carpeta_recibidos = usuario ? fs::path() : carpeta_host.ruta();
    contexto.usuario = std::move(usuario);
    contexto.enviar = host->enviador();
    contexto.transferencias = t_host;
    contexto.visor = "Ana";
    contexto.tiempos = tiempos;
    contexto.avisar = [this](const ar::AvisoArchivo& aviso) {
      std::lock_guard l(m_avisos);
      avisos.push_back(aviso);
    };
    host->empezar([this](pr::Mensaje m) {
      // Recorded once handled, so a test that saw a message sees its effects too.
      ar::atender_mensaje(contexto, m);
      lo_del_host.anotar(std::move(m));
    });
    visor->empezar([this](pr::Mensaje m) {
      if (visor_atiende) atender_visor(m);
      lo_del_visor.anotar(std::move(m));
    });
  }

  ~Sesion() { terminar(); }

  void terminar() {
    host->cerrar();
    visor->cerrar();
    ar::cancelar_transferencias(*t_host);
    ar::cancelar_transferencias(*t_visor);
    t_host->esperar_envios();
    t_visor->esperar_envios();
  }

  std::vector<ar::AvisoArchivo> avisos_ahora() {
    std::lock_guard l(m_avisos);
    return avisos;
  }

  // The viewer's side of a download, with the shared operations.
  void atender_visor(const pr::Mensaje& m) {
    if (auto* a = std::get_if<pr::Archivo>(&m)) {
      auto r = ar::preparar_recepcion(carpeta_visor.ruta(), a->nombre, a->tamano, std::nullopt);
      if (!r) {
        (void)visor->enviar(pr::ArchivoFin{a->id, r.error()});
        lo_del_visor.anotar_fin(a->id, r.error());
        return;
      }
      ar::registrar_recepcion(*t_visor, a->id, std::move(*r));
    } else if (auto* t = std::get_if<pr::Trozo>(&m)) {
      auto r = ar::escribir_trozo(*t_visor, t->id, t->datos);
      if (!r) return;
      if (*r) {
        (void)visor->enviar(pr::TrozoListo{t->id});
      } else {
        (void)visor->enviar(pr::ArchivoFin{t->id, r->error()});
        lo_del_visor.anotar_fin(t->id, r->error());
      }
    } else if (auto* l = std::get_if<pr::TrozoListo>(&m)) {
      ar::confirmar_trozo(*t_visor, l->id);
    } else if (auto* f = std::get_if<pr::ArchivoFin>(&m)) {
      if (auto fin = ar::terminar_recepcion(*t_visor, f->id, f->error)) {
        lo_del_visor.anotar_fin(f->id, fin->resultado ? "ok:" + fin->resultado->string()
                                                      : fin->resultado.error());
      } else {
        ar::cancelar_transferencia(*t_visor, f->id);
        lo_del_visor.anotar_fin_si_falta(f->id, f->error);
      }
    }
  }

  // The viewer sends a local file as transfer id; its outcome lands in lo_del_visor.
  void subir(std::uint32_t id, const fs::path& ruta, const std::string& nombre) {
    int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ar::Descriptor d(fd);
    auto tamano = static_cast<std::uint64_t>(fs::file_size(ruta));
    ar::PedidoEnvio p{std::move(d), id, nombre, tamano, visor->enviador(), {}, {}};
    p.al_terminar = [this, id](const ar::ResultadoEnvio& r, bool cancelado) {
      lo_del_visor.anotar_fin(id, cancelado ? "cancelado" : r ? "ok" : r.error());
    };
    ASSERT_TRUE(ar::lanzar_envio(t_visor, std::move(p), tiempos));
  }
};

}  // namespace prueba
