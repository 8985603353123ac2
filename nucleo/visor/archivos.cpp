// The viewer's side of file transfers: fetching, sending, cancelling, and the receive loop's
// handling of the host's file messages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "nucleo/visor.h"

namespace nucleo::visor {

namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_reemplazado(std::string_view t) {
  if (protocolo::es_utf8(t)) return std::string(t);
  std::string r;
  std::size_t i = 0;
  while (i < t.size()) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n > 0 && i + n <= t.size() && protocolo::es_utf8(t.substr(i, n))) {
      r.append(t.substr(i, n));
      i += n;
    } else {
      r += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return r;
}

}  // namespace

std::shared_ptr<TransferenciasVisor> crear_transferencias(bool ofrecidas, Sumidero sumidero,
                                                          archivos::Tiempos tiempos) {
  if (!ofrecidas) return nullptr;
  auto t = std::make_shared<TransferenciasVisor>();
  t->sumidero = std::move(sumidero);
  t->tiempos = tiempos;
  return t;
}

void avisar_archivo(const Sumidero& s, std::uint32_t id, std::string nombre, bool hacia_alla,
                    EstadoArchivo estado) {
  if (s) s(suceso::Archivo{id, std::move(nombre), hacia_alla, std::move(estado)});
}

void atender_archivos(TransferenciasVisor& t, const EmisorMensajes& enviar, Mensaje m) {
  auto& tabla = *t.tabla;
  if (auto* a = std::get_if<protocolo::Archivo>(&m)) {
    std::optional<fs::path> carpeta;
    {
      std::lock_guard l(t.m_pedidos);
      if (auto it = t.pedidos.find(a->id); it != t.pedidos.end()) {
        carpeta = std::move(it->second);
        t.pedidos.erase(it);
      }
    }
    if (!carpeta) return;  // not asked for: nothing is written
    auto r = archivos::preparar_recepcion(*carpeta, a->nombre, a->tamano, std::nullopt);
    if (!r) {
      std::string texto = fmt::format("No se pudo guardar «{}» aquí ({}).", a->nombre, r.error());
      (void)enviar.enviar(protocolo::ArchivoFin{a->id, texto});
      avisar_archivo(t.sumidero, a->id, a->nombre, false, Fallo{std::move(texto)});
      return;
    }
    archivos::registrar_recepcion(tabla, a->id, std::move(*r));
    avisar_archivo(t.sumidero, a->id, a->nombre, false, Avance{0, a->tamano});
  } else if (auto* z = std::get_if<protocolo::Trozo>(&m)) {
    auto r = archivos::escribir_trozo(tabla, z->id, z->datos);
    if (!r) return;
    if (!*r) {
      (void)enviar.enviar(protocolo::ArchivoFin{z->id, r->error()});
      avisar_archivo(t.sumidero, z->id, {}, false, Fallo{r->error()});
      return;
    }
    (void)enviar.enviar(protocolo::TrozoListo{z->id});
    const auto& p = **r;
    if (p.recibido == p.tamano || p.recibido % PASO_AVANCE_BAJADA == 0) {
      avisar_archivo(t.sumidero, z->id, p.nombre, false, Avance{p.recibido, p.tamano});
    }
  } else if (auto* l = std::get_if<protocolo::TrozoListo>(&m)) {
    archivos::confirmar_trozo(tabla, l->id);
  } else if (auto* f = std::get_if<protocolo::ArchivoFin>(&m)) {
    if (auto fin = archivos::terminar_recepcion(tabla, f->id, f->error)) {
      EstadoArchivo e = fin->resultado ? EstadoArchivo{Listo{*fin->resultado}}
                                       : EstadoArchivo{Fallo{fin->resultado.error()}};
      avisar_archivo(t.sumidero, f->id, fin->nombre, false, std::move(e));
      return;
    }
    bool pedido;
    {
      std::lock_guard lp(t.m_pedidos);
      pedido = t.pedidos.erase(f->id) > 0;
    }
    if (pedido) {
      avisar_archivo(t.sumidero, f->id, {}, false, Fallo{f->error});
      return;
    }
    std::lock_guard ls(t.m_subidos);
    const bool cancelada = archivos::cancelar_transferencia(tabla, f->id);
    auto it = t.subidos.find(f->id);
    const bool hecha = it != t.subidos.end() && it->second == EstadoSubido::Listo;
    if (cancelada ? it != t.subidos.end() && it->second == EstadoSubido::Fallado
                  : !hecha || f->error.empty()) {
      return;
    }
    // Refused while sending, or a finished upload that the host could not keep after all.
    if (it != t.subidos.end()) it->second = EstadoSubido::Fallado;
    avisar_archivo(t.sumidero, f->id, {}, true, Fallo{f->error});
  } else if (auto* c = std::get_if<protocolo::Carpeta>(&m)) {
    if (t.sumidero) t.sumidero(std::move(*c));
  }
}

Resultado<std::shared_ptr<TransferenciasVisor>> archivos_de_sesion(SesionVisor& s) {
  if (!s.transferencias) return std::unexpected(ErrorNucleo::rechazado(std::string(texto::SIN_ARCHIVOS)));
  return s.transferencias;
}

Resultado<std::uint32_t> mandar_archivo(SesionVisor& s, const fs::path& ruta) {
  auto t = archivos_de_sesion(s);
  if (!t) return std::unexpected(t.error());
  std::error_code ec;
  if (fs::is_directory(ruta, ec)) return std::unexpected(ErrorNucleo::rechazado(std::string(texto::CARPETA)));
  archivos::Descriptor archivo(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archivo) return std::unexpected(error_de_sistema());
  struct stat st;
  if (::fstat(archivo.get(), &st) != 0) return std::unexpected(error_de_sistema());
  // A folder that appeared in the file's place after the check.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ErrorNucleo::rechazado(std::string(texto::CARPETA)));
  const auto tamano = static_cast<std::uint64_t>(st.st_size);
  std::string nombre = utf8_reemplazado(ruta.filename().native());
  if (nombre.empty()) nombre = "archivo";
  const std::uint32_t id = (*t)->nuevo_id();

  std::optional<EmisorMensajes> emisor;
  {
    std::lock_guard l(s.m_envio);
    if (s.envio) emisor = *s.envio;
  }
  if (!emisor) return std::unexpected(ErrorNucleo::rechazado(std::string(texto::SESION_TERMINADA)));

  std::weak_ptr<TransferenciasVisor> debil = *t;
  Sumidero sumidero = (*t)->sumidero;
  archivos::PedidoEnvio pedido;
  pedido.archivo = std::move(archivo);
  pedido.id = id;
  pedido.nombre = nombre;
  pedido.tamano = tamano;
  pedido.enviar = [emisor = std::move(*emisor), id, sumidero, nombre,
                   debil](const Mensaje& m) -> Resultado<void> {
    auto terminada = [] { return std::unexpected(ErrorNucleo::rechazado(std::string(texto::SESION_TERMINADA))); };
    auto* f = std::get_if<protocolo::ArchivoFin>(&m);
    if (!f || !f->error.empty()) {
      if (!emisor.enviar(m)) return terminada();
      return {};
    }
    // The last message: queued and reported done before the host can answer it, unless the
    // upload was refused or cancelled first.
    auto tv = debil.lock();
    if (!tv) return terminada();
    std::lock_guard l(tv->m_subidos);
    auto& estado = tv->subidos[id];
    if (estado != EstadoSubido::Enviando) {
      return std::unexpected(ErrorNucleo::rechazado(std::string(texto::SE_CANCELO)));
    }
    if (!emisor.enviar(m)) return terminada();
    estado = EstadoSubido::Listo;
    avisar_archivo(sumidero, id, nombre, true, Listo{});
    return {};
  };
  pedido.avance = [sumidero, id, nombre](std::uint64_t hecho, std::uint64_t total) {
    avisar_archivo(sumidero, id, nombre, true, Avance{hecho, total});
  };
  pedido.al_terminar = [sumidero, id, nombre, debil](const archivos::ResultadoEnvio& r, bool cancelado) {
    // Done was reported with the last message; a cancel or a refusal was reported by its side.
    if (r || cancelado) return;
    if (auto tv = debil.lock()) {
      std::lock_guard l(tv->m_subidos);
      tv->subidos[id] = EstadoSubido::Fallado;
    }
    avisar_archivo(sumidero, id, nombre, true, Fallo{r.error()});
  };
  {
    std::lock_guard l((*t)->m_subidos);
    (*t)->subidos[id] = EstadoSubido::Enviando;
  }
  auto lanzado = archivos::lanzar_envio((*t)->tabla, std::move(pedido), (*t)->tiempos);
  if (!lanzado) {
    std::lock_guard l((*t)->m_subidos);
    (*t)->subidos.erase(id);
    return std::unexpected(ErrorNucleo::red(lanzado.error()));
  }
  return id;
}

std::expected<std::uint32_t, std::string> traer_archivo(ServiciosApp& app, const std::string& ruta) {
  const fs::path carpeta = app.ubicar_carpeta_recibidos();
  auto& ranura = app.ranura_visor();
  std::lock_guard l(ranura.m);
  if (!ranura.sesion) return std::unexpected(std::string(texto::SIN_SESION));
  auto t = archivos_de_sesion(*ranura.sesion);
  if (!t) return std::unexpected(describir_error(t.error()));
  const std::uint32_t id = (*t)->nuevo_id();
  {
    std::lock_guard lp((*t)->m_pedidos);
    (*t)->pedidos[id] = carpeta;
  }
  if (auto r = enviar_a_sesion(*ranura.sesion, protocolo::PedirArchivo{id, ruta}); !r) {
    return std::unexpected(describir_error(r.error()));
  }
  return id;
}

void cancelar_archivo(ServiciosApp& app, std::uint32_t id) {
  auto& ranura = app.ranura_visor();
  std::lock_guard l(ranura.m);
  if (!ranura.sesion || !ranura.sesion->transferencias) return;
  auto& t = *ranura.sesion->transferencias;
  {
    std::lock_guard lp(t.m_pedidos);
    t.pedidos.erase(id);
  }
  {
    // An upload cancelled before its last message never sends it.
    std::lock_guard ls(t.m_subidos);
    archivos::cancelar_transferencia(*t.tabla, id);
    auto it = t.subidos.find(id);
    if (it != t.subidos.end() && it->second == EstadoSubido::Enviando) it->second = EstadoSubido::Fallado;
  }
  (void)enviar_a_sesion(*ranura.sesion, protocolo::ArchivoFin{id, std::string(texto::SE_CANCELO)});
  avisar_archivo(t.sumidero, id, {}, false, Fallo{std::string(texto::CANCELASTE)});
}

}  // namespace nucleo::visor
