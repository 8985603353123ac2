/*
 * Moves files between two peers in acknowledged chunks, and lists folders for the other side to
 * browse. atender_mensaje hands each message to its handler, which works on the two tables in
 * Transferencias, one for incoming and one for outgoing transfers, each under its own mutex. An
 * incoming file is reserved as a ".parte", filled by chunks and renamed at the end. An outgoing
 * file gets its own thread, which sends a limited number of chunks ahead and then waits on a queue
 * that incoming acknowledgements fill. Disk work that touches the user's files goes through the
 * user hooks when they are set. Cancelling sets a flag first and closes the queue second, so a
 * woken sender can tell why it was woken.
 */
#include "nucleo/archivos.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "nucleo/registro.h"
#include "plataforma/hilos.h"

namespace nucleo::archivos {

namespace fs = std::filesystem;

namespace {

// Linux keeps at most 255 bytes of a file name; a received name leaves room for " (n)" with
// a ten-digit n and for ".parte".
constexpr std::size_t BYTES_NOMBRE = 255 - 13 - 6;

constexpr std::string_view SE_CANCELO = "Se canceló.";
constexpr std::string_view SE_CORTO = "Se cortó la sesión.";
constexpr std::string_view NO_RESPONDE = "El otro equipo dejó de responder.";
constexpr std::string_view CAMBIO = "El archivo cambió mientras se mandaba.";

std::string descripcion(int error) { return std::system_category().message(error); }
// Reads errno at the moment of the call, so it has to come right after the failed system call,
// before anything else can change it.
std::string descripcion_errno() { return descripcion(errno); }

// ---- UTF-8 ----

constexpr char32_t REEMPLAZO = 0xFFFD;

// Decodes leniently: every byte that does not start a valid sequence becomes U+FFFD.
std::u32string decodificar(std::string_view s) {
  // The result has at most as many elements as the input has bytes, so this one reservation is
  // enough.
  std::u32string r;
  r.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // minimo is the smallest code point that needs this sequence length. The check after the loop
    // uses it to refuse overlong forms: C0 80 decodes to 0, below 0x80, and ends as two U+FFFD,
    // one for each byte.
    char32_t c = 0, minimo = 0;
    if (b < 0x80) {
      r.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, c = b & 0x1F, minimo = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, c = b & 0x0F, minimo = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, c = b & 0x07, minimo = 0x10000;
    } else {
      r.push_back(REEMPLAZO);
      ++i;
      continue;
    }
    // n counts continuation bytes, so i + n is the index of the last one and has to lie inside the
    // text. For C3 A9, n is 1, c starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    bool bien = i + n < s.size();
    for (std::size_t k = 1; bien && k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) bien = false;
      else c = (c << 6) | (d & 0x3F);
    }
    // Surrogates and values above 0x10FFFF are refused even when their bytes are well formed,
    // since neither is a character.
    if (bien && (c < minimo || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) bien = false;
    if (bien) {
      r.push_back(c);
      i += n + 1;
    } else {
      r.push_back(REEMPLAZO);
      // Only the lead byte is skipped, so a good character right after a broken one survives: C3
      // 41 gives U+FFFD and then "A".
      ++i;
    }
  }
  return r;
}

// Picks the length from the size of the code point and puts six bits in each continuation byte:
// 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void codificar_en(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string codificar(std::u32string_view cs) {
  std::string s;
  s.reserve(cs.size());
  for (char32_t c : cs) codificar_en(s, c);
  return s;
}

// A file name or path as text: bytes that are not UTF-8 replaced.
std::string como_texto(std::string_view bytes) {
  if (protocolo::es_utf8(bytes)) return std::string(bytes);
  return codificar(decodificar(bytes));
}

// Covers Unicode spaces as well as ASCII ones, so nombre_seguro also trims a no-break or
// ideographic space.
bool es_espacio(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The two control ranges, 0x00-0x1F and 0x7F-0x9F. They overlap es_espacio at tab, line breaks and
// 0x85, so the order in which nombre_seguro applies the two tests matters.
bool es_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The lower-case form used to sort listings.
std::string minusculas(std::string_view s) {
  // Created once and kept for the life of the process. If the system lacks this locale the value
  // is null, and only A to Z are lowered below.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::u32string cs = decodificar(s);
  for (char32_t& c : cs) {
    if (utf8) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    }
  }
  return codificar(cs);
}

// ---- acting as the user ----

// Runs `f` (which gives a ResultadoArchivo) as the user when there are hooks.
template <typename F>
auto como_usuario(const std::optional<GanchosUsuario>& usuario, F&& f) -> decltype(f()) {
  if (!usuario) return f();
  // Empty until the hook has really run `f`, so a hook that reports success without calling it
  // still counts as a failure. The hook must finish the call before it returns, because the lambda
  // refers to locals of this function.
  std::optional<decltype(f())> r;
  bool pudo = usuario->ejecutar_como_usuario &&
              usuario->ejecutar_como_usuario([&] { r.emplace(f()); });
  if (!pudo || !r) return std::unexpected(error_de_usuario());
  return std::move(*r);
}

// lstat does not follow links, so a dangling link also counts as an existing name. A name that
// cannot be examined counts as free, and the attempt to create or rename then reports the real
// error.
bool existe(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Appends to the whole name instead of replacing the extension: "foto.png" gives "foto.png.parte",
// so "foto.png" and "foto.jpg" do not share a partial file.
fs::path con_parte(const fs::path& p) {
  fs::path r = p;
  r += ".parte";
  return r;
}

// What one try at a candidate name gave: Hecho ends the search with that name, Ocupado moves on to
// the next number, and Fallo ends it with the error text.
enum class Intento { Hecho, Ocupado, Fallo };

// Tries "nombre", then "stem (2).ext", "stem (3).ext", ... in `carpeta`: a candidate is free
// when neither it nor its ".parte" exists, and `intentar` may still find it taken.
ResultadoArchivo<fs::path> primer_nombre_libre(
    const fs::path& carpeta, const std::string& nombre,
    const std::function<Intento(const fs::path&, std::string&)>& intentar) {
  std::string tallo = nombre, extension;
  // Only the last dot separates the extension, and a leading dot does not count: "foto.tar.gz"
  // becomes "foto.tar (2).gz", while ".perfil" becomes ".perfil (2)".
  auto punto = nombre.rfind('.');
  if (punto != std::string::npos && punto != 0) {
    tallo = nombre.substr(0, punto);
    extension = nombre.substr(punto);
  }
  std::string error;
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidato =
        carpeta / (n == 1 ? nombre : fmt::format("{} ({}){}", tallo, n, extension));
    // This look is only a shortcut. Another process may take the name right after it, which is why
    // `intentar` has to claim the name in a single step and answer Ocupado if it lost.
    if (existe(candidato) || existe(con_parte(candidato))) continue;
    switch (intentar(candidato, error)) {
      case Intento::Hecho: return candidato;
      case Intento::Ocupado: continue;
      case Intento::Fallo: return std::unexpected(error);
    }
  }
}

// Renames without ever replacing what is there.
int renombrar_sin_reemplazar(const fs::path& de, const fs::path& a) {
  // Gives 0 or the errno value. Callers rely on EEXIST to tell a taken name, which leads to the
  // next candidate, from a real failure.
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(de.c_str(), a.c_str()) != 0) return errno;
  ::unlink(de.c_str());
  return 0;
}

// write may accept only part of the data, so the rest is offered again until nothing remains.
// Empty input succeeds without touching the descriptor.
ResultadoArchivo<void> escribir_todo(int fd, std::span<const std::uint8_t> datos) {
  while (!datos.empty()) {
    ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(descripcion_errno());
    }
    // A write that accepts nothing without an error would repeat forever, so it is reported as an
    // input/output error.
    if (n == 0) return std::unexpected(descripcion(EIO));
    datos = datos.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Repeats only when a signal interrupted the read. It may give fewer bytes than asked, 0 at the
// end of the file and a negative value with errno set on failure.
ssize_t leer(int fd, std::uint8_t* b, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, b, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The flag pointer identifies the sender. If registrar_envio has meanwhile given the same id to a
// newer transfer, the pointers differ and the newer entry stays.
void quitar_envio(Transferencias& t, std::uint32_t id,
                  const std::shared_ptr<std::atomic<bool>>& propio) {
  std::lock_guard l(t.m_salientes);
  auto it = t.salientes.find(id);
  if (it != t.salientes.end() && it->second.cancelado == propio) t.salientes.erase(it);
}

// The result of sending is dropped: a reply that cannot go out has nobody left to report to here.
void responder(const ContextoArchivos& c, protocolo::Mensaje m) {
  if (c.enviar) (void)c.enviar(m);
}

// Whether a table of one viewer's transfers has no room for one more; each holds an open
// file (and a sender a thread). An id already there replaces its transfer.
template <typename Tabla>
bool lleno(std::mutex& m, const Tabla& t, std::uint32_t id, std::size_t tope) {
  std::lock_guard l(m);
  return t.size() >= tope && !t.contains(id);
}

}  // namespace

std::string error_de_usuario() { return fmt::format("{}, o no se pudo usar con sus permisos", NADIE); }

// ---- Descriptor ----

ResultadoArchivo<void> cerrar(Descriptor& d) {
  if (int e = d.cerrar(); e != 0) {
    // descripcion_errno reads errno, while the descriptor hands its error back as a value, so it
    // is put there first.
    errno = e;
    return std::unexpected(descripcion_errno());
  }
  return {};
}

// ---- ColaConfirmaciones ----

void ColaConfirmaciones::poner() {
  {
    std::lock_guard l(m_);
    ++fichas_;
  }
  // Notified after the lock is released, so the woken sender does not run straight into a held
  // mutex.
  cv_.notify_one();
}

void ColaConfirmaciones::cerrar() {
  {
    std::lock_guard l(m_);
    cerrada_ = true;
  }
  // Closing is final and concerns every waiter, unlike one acknowledgement, which can release only
  // one.
  cv_.notify_all();
}

// Takes what has piled up without waiting, leaving zero. The sender uses it to catch up before
// deciding whether it may send more.
std::uint64_t ColaConfirmaciones::tomar_todas() {
  std::lock_guard l(m_);
  return std::exchange(fichas_, 0);
}

ColaConfirmaciones::Espera ColaConfirmaciones::esperar(std::chrono::milliseconds limite) {
  std::unique_lock l(m_);
  cv_.wait_for(l, limite, [&] { return fichas_ > 0 || cerrada_; });
  // Acknowledgements already queued win over closing: with two left in a closed queue, three calls
  // give Ficha, Ficha and Cerrada.
  if (fichas_ > 0) {
    --fichas_;
    return Espera::Ficha;
  }
  return cerrada_ ? Espera::Cerrada : Espera::Agotada;
}

// ---- Envio ----

Envio::~Envio() {
  // Closing wakes a sender blocked in esperar, so erasing an entry from the table is enough to
  // stop its wait. A moved-from Envio has no queue and closes nothing.
  if (cola) cola->cerrar();
}

Envio& Envio::operator=(Envio&& o) noexcept {
  if (this != &o) {
    // The queue being replaced may still have a sender waiting on it, so it is closed before its
    // pointer is lost.
    if (cola) cola->cerrar();
    cola = std::move(o.cola);
    cancelado = std::move(o.cancelado);
  }
  return *this;
}

// ---- Recepcion ----

Recepcion::Recepcion(std::string n, Destino d, std::uint64_t t, std::optional<GanchosUsuario> u)
    : nombre(std::move(n)),
      archivo(std::move(d.archivo)),
      ruta_final(std::move(d.ruta_final)),
      ruta_parte(std::move(d.ruta_parte)),
      tamano(t),
      usuario(std::move(u)),
      viva_(true) {}

// viva_ marks the one object that owns the ".parte". It is taken from the source, so destroying
// the moved-from object does not delete a file that is still being received.
Recepcion::Recepcion(Recepcion&& o) noexcept
    : nombre(std::move(o.nombre)),
      archivo(std::move(o.archivo)),
      ruta_final(std::move(o.ruta_final)),
      ruta_parte(std::move(o.ruta_parte)),
      tamano(o.tamano),
      recibido(o.recibido),
      usuario(std::move(o.usuario)),
      viva_(std::exchange(o.viva_, false)) {}

Recepcion& Recepcion::operator=(Recepcion&& o) noexcept {
  if (this != &o) {
    // The reception held until now is given up first, with its descriptor and its ".parte"; after
    // the moves below its path would be gone.
    descartar_parte();
    nombre = std::move(o.nombre);
    archivo = std::move(o.archivo);
    ruta_final = std::move(o.ruta_final);
    ruta_parte = std::move(o.ruta_parte);
    tamano = o.tamano;
    recibido = o.recibido;
    usuario = std::move(o.usuario);
    viva_ = std::exchange(o.viva_, false);
  }
  return *this;
}

Recepcion::~Recepcion() { descartar_parte(); }

// Cleared before the work, so a second call does nothing. The file is closed and then deleted as
// the same user who created it.
void Recepcion::descartar_parte() {
  if (!viva_) return;
  viva_ = false;
  (void)cerrar(archivo);
  (void)como_usuario(usuario, [&]() -> ResultadoArchivo<void> {
    ::unlink(ruta_parte.c_str());
    return {};
  });
}

// ---- Transferencias ----

Transferencias::~Transferencias() {
  // Cancelling comes before waiting: it sets the flags and closes the queues, so senders blocked
  // on an acknowledgement wake up. The other way round, the joins could last until those waits
  // time out.
  cancelar_transferencias(*this);
  esperar_envios();
}

void Transferencias::esperar_envios() {
  std::vector<Hilo> hilos;
  {
    // The threads are taken out under the lock and joined without it, so a long join does not hold
    // up others that need the list.
    std::lock_guard l(m_hilos_);
    hilos.swap(hilos_);
  }
  for (auto& h : hilos) {
    // The last holder of the table may be a sending thread itself.
    if (h.hilo.get_id() == std::this_thread::get_id()) h.hilo.detach();
    else if (h.hilo.joinable()) h.hilo.join();
  }
}

// ---- names and destinations ----

std::string nombre_seguro(std::string_view anunciado) {
  // Both separators count on any platform, so only the last component remains: "../../a/foto.png"
  // and "C:\a\foto.png" both give "foto.png".
  auto barra = anunciado.find_last_of("/\\");
  if (barra != std::string_view::npos) anunciado.remove_prefix(barra + 1);

  std::u32string cs = decodificar(anunciado);
  // Replaced before trimming, so a leading tab turns into "_" and stays, while a leading space is
  // cut off.
  for (char32_t& c : cs) {
    if (es_control(c) || std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos)
      c = U'_';
  }
  std::size_t a = 0, b = cs.size();
  while (a < b && es_espacio(cs[a])) ++a;
  while (b > a && es_espacio(cs[b - 1])) --b;
  while (a < b && cs[a] == U'.') ++a;
  while (b > a && (cs[b - 1] == U'.' || cs[b - 1] == U' ')) --b;
  // Names made only of dots and spaces end up empty here, so ".." becomes "archivo" and cannot
  // point to the parent folder.
  if (a == b) return "archivo";
  b = std::min(b, a + LARGO_NOMBRE);

  std::string r;
  // The character limit is applied above and the byte limit here. Whole characters are added, so
  // the cut does not split a UTF-8 sequence: with 3-byte characters, 78 fit in the 236 bytes (234)
  // and a 79th would make 237.
  for (std::size_t i = a; i < b; ++i) {
    std::string c;
    codificar_en(c, cs[i]);
    if (r.size() + c.size() > BYTES_NOMBRE) break;
    r += c;
  }
  return r;
}

// Reserves a name by creating its ".parte"; the final name is only chosen, not created, so it can
// still be taken before the transfer ends. `nombre` is joined to the folder as it comes and must
// already be a plain file name.
ResultadoArchivo<Destino> preparar_destino(const fs::path& carpeta, std::string_view nombre) {
  std::error_code ec;
  fs::create_directories(carpeta, ec);
  if (ec) return std::unexpected(ec.message());

  // Filled by the lambda on the successful try, so the descriptor outlives the search and moves
  // into the Destino.
  Descriptor archivo;
  auto libre = primer_nombre_libre(
      carpeta, std::string(nombre), [&](const fs::path& candidato, std::string& error) {
        // Never through a link, and never over a ".parte" that appeared meanwhile.
        int fd = ::open(con_parte(candidato).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
          archivo = Descriptor(fd);
          return Intento::Hecho;
        }
        // Someone else created that ".parte" after the look in primer_nombre_libre, so the next
        // number is tried instead of failing.
        if (errno == EEXIST) return Intento::Ocupado;
        error = descripcion_errno();
        return Intento::Fallo;
      });
  if (!libre) return std::unexpected(libre.error());
  return Destino{*libre, con_parte(*libre), std::move(archivo)};
}

ResultadoArchivo<Recepcion> preparar_recepcion(const fs::path& carpeta, std::string_view nombre,
                                               std::uint64_t tamano,
                                               const std::optional<GanchosUsuario>& usuario) {
  // Cleaned before it is joined to the folder. The Recepcion keeps this name without any number
  // added to it, and keeps the hooks so that the later rename or deletion runs as the same user.
  std::string seguro = nombre_seguro(nombre);
  auto destino = como_usuario(usuario, [&] { return preparar_destino(carpeta, seguro); });
  if (!destino) return std::unexpected(destino.error());
  return Recepcion(std::move(seguro), std::move(*destino), tamano, usuario);
}

void registrar_recepcion(Transferencias& t, std::uint32_t id, Recepcion r) {
  // Declared before the lock and therefore destroyed after it is released: closing the replaced
  // reception and deleting its ".parte" do not happen under the mutex.
  Recepcion vieja;
  std::lock_guard l(t.m_entrantes);
  auto it = t.entrantes.find(id);
  if (it == t.entrantes.end()) {
    t.entrantes.emplace(id, std::move(r));
  } else {
    vieja = std::move(it->second);
    it->second = std::move(r);
  }
}

std::optional<std::expected<Progreso, std::string>> escribir_trozo(
    Transferencias& t, std::uint32_t id, std::span<const std::uint8_t> datos) {
  // Held during the disk write too, so another thread cannot cancel or finish this reception while
  // its descriptor is in use.
  std::lock_guard l(t.m_entrantes);
  auto it = t.entrantes.find(id);
  // An unknown id is no error: chunks already on their way can arrive after the transfer was
  // cancelled.
  if (it == t.entrantes.end()) return std::nullopt;
  Recepcion& r = it->second;
  ResultadoArchivo<void> escrito;
  // recibido does not exceed tamano, because larger chunks are refused here, so the subtraction
  // cannot wrap. With 8 of 10 bytes received, a chunk of 3 is refused because only 2 remain.
  if (datos.size() > r.tamano - r.recibido) {
    escrito = std::unexpected(std::string("llegó más de lo anunciado"));
  } else {
    escrito = escribir_todo(r.archivo.get(), datos);
  }
  if (!escrito) {
    // The text is built before the erase, because `r` refers to the entry that the erase destroys
    // along with its ".parte".
    std::string texto = fmt::format("No se pudo guardar «{}» ({}).", r.nombre, escrito.error());
    t.entrantes.erase(it);
    return std::unexpected(std::move(texto));
  }
  r.recibido += datos.size();
  return Progreso{r.nombre, r.recibido, r.tamano};
}

std::optional<FinRecepcion> terminar_recepcion(Transferencias& t, std::uint32_t id,
                                               std::string_view error) {
  // Moved out of the table, so syncing and renaming run without the lock and later chunks for this
  // id find nothing.
  Recepcion r;
  {
    std::lock_guard l(t.m_entrantes);
    auto it = t.entrantes.find(id);
    if (it == t.entrantes.end()) return std::nullopt;
    r = std::move(it->second);
    t.entrantes.erase(it);
  }
  FinRecepcion fin{r.nombre, std::unexpected(std::string(error)), false};
  if (!error.empty()) return fin;  // dropping r deletes the ".parte"
  // From here on a failure is this side's own, which the sender does not know about;
  // atender_archivo_fin uses the mark to tell it. It is taken back once the file has its final
  // name.
  fin.fallo_propio = true;
  // An end that comes too early: 70 of 100 bytes received gives "faltaron 30 bytes", and dropping
  // `r` deletes the partial file.
  if (r.recibido < r.tamano) {
    fin.resultado = std::unexpected(fmt::format("No se pudo guardar (faltaron {} bytes).",
                                                r.tamano - r.recibido));
    return fin;
  }
  auto final = como_usuario(r.usuario, [&]() -> ResultadoArchivo<fs::path> {
    // The data is pushed to disk and the close checked before the rename, so a write error that
    // surfaces late is reported and the final name is not given to that file.
    if (::fsync(r.archivo.get()) != 0) return std::unexpected(descripcion_errno());
    if (auto cerrado = cerrar(r.archivo); !cerrado) return std::unexpected(cerrado.error());
    // A file that appeared under the final name meanwhile is kept: take the next free name.
    int fallo = renombrar_sin_reemplazar(r.ruta_parte, r.ruta_final);
    if (fallo == 0) return r.ruta_final;
    if (fallo != EEXIST) return std::unexpected(descripcion(fallo));
    // The search starts again from the announced name, not from the numbered one. Our own ".parte"
    // makes its candidate count as taken, so a reception reserved as "foto.png" goes on to "foto
    // (2).png".
    return primer_nombre_libre(r.ruta_final.parent_path(), r.nombre,
                               [&](const fs::path& candidato, std::string& texto) {
                                 int f = renombrar_sin_reemplazar(r.ruta_parte, candidato);
                                 if (f == 0) return Intento::Hecho;
                                 if (f == EEXIST) return Intento::Ocupado;
                                 texto = descripcion(f);
                                 return Intento::Fallo;
                               });
  });
  // Renamed or not, the ".parte" is no longer ours to delete.
  r.soltar();
  (void)cerrar(r.archivo);
  if (!final) {
    fin.resultado = std::unexpected(fmt::format("No se pudo guardar ({}).", final.error()));
    return fin;
  }
  fin.resultado = std::move(*final);
  fin.fallo_propio = false;
  return fin;
}

// ---- outgoing ----

ReceptorEnvio registrar_envio(Transferencias& t, std::uint32_t id) {
  // The queue and the flag are shared between the table entry and the sending thread, so either
  // can go away first.
  ReceptorEnvio r{std::make_shared<ColaConfirmaciones>(), std::make_shared<std::atomic<bool>>(false)};
  std::optional<Envio> viejo;
  std::lock_guard l(t.m_salientes);
  auto it = t.salientes.find(id);
  if (it != t.salientes.end()) {
    // The older sender stops without speaking for an id that is no longer its own.
    it->second.cancelado->store(true);
    // The old entry leaves with `viejo`, which is destroyed after the lock is released; that
    // closes its queue and wakes the old sender, whose flag is already set.
    viejo.emplace(std::move(it->second));
    it->second = Envio(r.cola, r.cancelado);
  } else {
    t.salientes.emplace(id, Envio(r.cola, r.cancelado));
  }
  return r;
}

void confirmar_trozo(Transferencias& t, std::uint32_t id) {
  std::lock_guard l(t.m_salientes);
  auto it = t.salientes.find(id);
  // Acknowledgements for a transfer that has already ended are ignored.
  if (it != t.salientes.end()) it->second.cola->poner();
}

// Looks among the outgoing transfers first and touches the incoming ones only if the id is not
// there. False means that neither table knew it.
bool cancelar_transferencia(Transferencias& t, std::uint32_t id) {
  {
    std::lock_guard l(t.m_salientes);
    auto it = t.salientes.find(id);
    if (it != t.salientes.end()) {
      // Set before the erase, which closes the queue: the woken sender must already see the flag,
      // or it would report a cut session to the other side.
      it->second.cancelado->store(true);
      t.salientes.erase(it);
      return true;
    }
  }
  // Destroyed when the function returns, after the lock is released, which closes and deletes the
  // partial file.
  Recepcion r;
  {
    std::lock_guard l(t.m_entrantes);
    auto it = t.entrantes.find(id);
    if (it == t.entrantes.end()) return false;
    r = std::move(it->second);
    t.entrantes.erase(it);
  }
  return true;
}

void cancelar_transferencias(Transferencias& t) {
  // Both tables are swapped into locals, so queues are closed and partial files deleted without
  // holding either mutex.
  std::map<std::uint32_t, Envio> salientes;
  {
    std::lock_guard l(t.m_salientes);
    for (auto& [id, e] : t.salientes) e.cancelado->store(true);
    salientes.swap(t.salientes);
  }
  salientes.clear();
  std::map<std::uint32_t, Recepcion> entrantes;
  {
    std::lock_guard l(t.m_entrantes);
    entrantes.swap(t.entrantes);
  }
}

// Sends with a window: up to TROZOS_EN_VUELO chunks may be unacknowledged, and then each new one
// waits for an acknowledgement. Success means that the announced size was sent, each chunk was
// confirmed and the closing message went out. The caller announces the file beforehand and reports
// failures afterwards.
ResultadoEnvio enviar_archivo(const Descriptor& archivo, std::uint32_t id, std::uint64_t tamano,
                              ColaConfirmaciones& cola, const std::atomic<bool>& cancelado,
                              const Enviar& enviar, const Avance& avance,
                              const Tiempos& tiempos) {
  using Reloj = std::chrono::steady_clock;
  auto fallo = [](std::string_view t) { return std::unexpected(std::string(t)); };
  std::uint64_t enviados = 0, pendientes = 0;
  // One buffer for the whole transfer: it goes out inside the message and comes back.
  protocolo::Mensaje trozo = protocolo::Trozo{id, {}};
  std::get<protocolo::Trozo>(trozo).datos.reserve(TAMANO_TROZO);
  auto ultimo_aviso = Reloj::now();

  if (cancelado.load()) return fallo(SE_CANCELO);
  for (;;) {
    // Bounded by pendientes, because a peer may acknowledge more than it was sent: 5
    // acknowledgements for 2 chunks leave 0 instead of wrapping around.
    pendientes -= std::min(pendientes, cola.tomar_todas());
    if (pendientes < TROZOS_EN_VUELO) {
      auto& datos = std::get<protocolo::Trozo>(trozo).datos;
      // Back to full size, since the previous round shrank it to what was read; the capacity
      // reserved above is reused while the buffer stays with this message.
      datos.resize(TAMANO_TROZO);
      ssize_t n = leer(archivo.get(), datos.data(), datos.size());
      if (n < 0)
        return std::unexpected(
            fmt::format("No se pudo leer el archivo ({}).", descripcion_errno()));
      if (n == 0) {
        // The end came at a different size than announced, so the file shrank meanwhile. An empty
        // file gets here on the first read and sends no chunk at all.
        if (enviados != tamano) return fallo(CAMBIO);
        // The end is announced only after each chunk is confirmed. The time limit applies to each
        // wait, not to the whole drain.
        while (pendientes > 0) {
          if (cola.esperar(tiempos.confirmacion) != ColaConfirmaciones::Espera::Ficha)
            return fallo(NO_RESPONDE);
          --pendientes;
        }
        // A cancel that came with the last acknowledgement: the file must not be taken whole.
        if (cancelado.load()) return fallo(SE_CANCELO);
        if (avance) avance(tamano, tamano);
        if (!enviar(protocolo::ArchivoFin{id, {}})) return fallo(SE_CORTO);
        return {};
      }
      // More than announced would only be refused by the other side.
      if (static_cast<std::uint64_t>(n) > tamano - enviados) return fallo(CAMBIO);
      datos.resize(static_cast<std::size_t>(n));
      if (!enviar(trozo)) return fallo(SE_CORTO);
      enviados += static_cast<std::uint64_t>(n);
      ++pendientes;
      // Progress is limited by time, not by chunk, so a fast transfer does not flood the callback.
      if (Reloj::now() - ultimo_aviso > tiempos.avance) {
        if (avance) avance(enviados, tamano);
        ultimo_aviso = Reloj::now();
      }
    }
    // The window is full: one acknowledgement frees one place, and the next round collects any
    // others that came with it.
    if (pendientes >= TROZOS_EN_VUELO) {
      switch (cola.esperar(tiempos.confirmacion)) {
        case ColaConfirmaciones::Espera::Ficha: --pendientes; break;
        case ColaConfirmaciones::Espera::Agotada: return fallo(NO_RESPONDE);
        case ColaConfirmaciones::Espera::Cerrada: return fallo(SE_CORTO);
      }
    }
    // Checked in each round after the possible wait, so a cancel takes effect before the next
    // chunk is read.
    if (cancelado.load()) return fallo(SE_CANCELO);
  }
}

ResultadoArchivo<void> lanzar_envio(const std::shared_ptr<Transferencias>& t, PedidoEnvio pedido,
                                    const Tiempos& tiempos) {
  // Copied because `pedido` is moved into the thread's function, while the id is still needed if
  // starting the thread fails.
  const std::uint32_t id = pedido.id;
  // Registered before the thread exists, so a cancel or an acknowledgement that comes at once
  // finds its entry.
  ReceptorEnvio receptor = registrar_envio(*t, id);
  auto terminado = std::make_shared<std::atomic<bool>>(false);
  // Weak, so a running sender does not keep the table alive; with a shared pointer the destructor
  // that cancels the sender could not run until the sender had finished.
  std::weak_ptr<Transferencias> tabla = t;
  std::thread hilo;
  try {
    hilo = plataforma::lanzar_hilo(
        "tolva-archivo",
        [p = std::move(pedido), receptor, tabla, terminado, tiempos]() mutable {
          {
            ResultadoEnvio resultado;
            // A cancel may come before the thread gets to run; then the file is not even
            // announced.
            if (receptor.cancelado->load()) {
              resultado = std::unexpected(std::string(SE_CANCELO));
            } else if (!p.enviar(protocolo::Archivo{p.id, p.nombre, p.tamano})) {
              resultado = std::unexpected(std::string(SE_CORTO));
            } else {
              if (p.avance) p.avance(0, p.tamano);
              resultado = enviar_archivo(p.archivo, p.id, p.tamano, *receptor.cola,
                                         *receptor.cancelado, p.enviar, p.avance, tiempos);
            }
            (void)cerrar(p.archivo);
            // Only after the entry is gone is the flag read below. Cancelling reaches the flag
            // through the table, so its value can no longer change between the two uses.
            if (auto viva = tabla.lock()) quitar_envio(*viva, p.id, receptor.cancelado);
            bool cancelado = receptor.cancelado->load();
            // A cancelled or replaced transfer stays silent, since the id may already belong to
            // another one. After a success, enviar_archivo has already sent the closing message.
            if (!resultado && !cancelado) (void)p.enviar(protocolo::ArchivoFin{p.id, resultado.error()});
            if (p.al_terminar) p.al_terminar(resultado, cancelado);
            // What the callables hold goes before the thread counts as finished.
            p = PedidoEnvio{};
            receptor = {};
          }
          // The last step of the thread, so whoever sees it set can join with hardly any wait.
          terminado->store(true);
        });
  } catch (const std::system_error& e) {
    // Without a thread nobody would remove the entry, and it would go on counting against the
    // limit of simultaneous transfers.
    quitar_envio(*t, id, receptor.cancelado);
    return std::unexpected(e.code().message());
  }
  std::vector<Transferencias::Hilo> acabados;
  {
    std::lock_guard l(t->m_hilos_);
    auto& hilos = t->hilos_;
    // Each launch collects the threads that have ended. With A running, B finished and C running,
    // A and C stay in front and B moves to `acabados`, to be joined once the lock is released.
    auto fin = std::partition(hilos.begin(), hilos.end(),
                              [](const Transferencias::Hilo& h) { return !h.terminado->load(); });
    std::move(fin, hilos.end(), std::back_inserter(acabados));
    hilos.erase(fin, hilos.end());
    hilos.push_back({std::move(hilo), std::move(terminado)});
  }
  for (auto& h : acabados) h.hilo.join();
  return {};
}

// ---- listings ----

std::vector<protocolo::EntradaCarpeta> listar_carpeta(int carpeta) {
  std::vector<protocolo::EntradaCarpeta> entradas;
  // closedir closes the descriptor it was given, so a duplicate is used and the caller's stays
  // open. Both share one read position, hence the rewind.
  int copia = ::fcntl(carpeta, F_DUPFD_CLOEXEC, 0);
  if (copia < 0) return entradas;
  DIR* d = ::fdopendir(copia);
  if (!d) {
    ::close(copia);
    return entradas;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view nombre = e->d_name;
    // Leaves out hidden entries, and with them "." and "..".
    if (nombre.empty() || nombre.front() == '.') continue;
    struct stat st;
    // Links are followed: a link to a folder is listed as a folder, and a broken link is skipped
    // because it cannot be examined.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    bool es_carpeta = S_ISDIR(st.st_mode);
    entradas.push_back({como_texto(nombre), es_carpeta,
                        es_carpeta ? 0 : static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(d);
  return entradas;
}

// Folders first, then by lower-case name: "b.txt", "Zeta/", "A.txt", "alfa/" become "alfa/",
// "Zeta/", "A.txt", "b.txt". Names compare by code point, so "ñ" comes after "z".
void ordenar_entradas(std::vector<protocolo::EntradaCarpeta>& entradas) {
  std::vector<std::string> claves;
  claves.reserve(entradas.size());
  // The keys are computed once per entry instead of in each comparison, and indexes are sorted so
  // that both lists stay matched.
  for (const auto& e : entradas) claves.push_back(minusculas(e.nombre));
  std::vector<std::size_t> orden(entradas.size());
  std::iota(orden.begin(), orden.end(), 0);
  std::stable_sort(orden.begin(), orden.end(), [&](std::size_t a, std::size_t b) {
    if (entradas[a].carpeta != entradas[b].carpeta) return entradas[a].carpeta;
    return claves[a] < claves[b];
  });
  std::vector<protocolo::EntradaCarpeta> r;
  r.reserve(std::min(orden.size(), ENTRADAS_LISTADO));
  // Cut only after sorting, so a long listing loses its last entries in order, not whichever the
  // disk gave last.
  for (std::size_t i = 0; i < orden.size() && i < ENTRADAS_LISTADO; ++i)
    r.push_back(std::move(entradas[orden[i]]));
  entradas = std::move(r);
}

// Trailing slashes go first, because parent_path of "/home/ana/" would be "/home/ana"; this way it
// gives "/home". The root has no parent and gives an empty text.
std::string padre_de(const fs::path& ruta) {
  std::string s = ruta.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fs::path p(s);
  if (!p.has_relative_path()) return {};
  return como_texto(p.parent_path().native());
}

// ---- the host's handlers ----

void atender_archivo(const ContextoArchivos& c, const protocolo::Archivo& m) {
  if (lleno(c.transferencias->m_entrantes, c.transferencias->entrantes, m.id,
            RECEPCIONES_A_LA_VEZ)) {
    responder(c, protocolo::ArchivoFin{
                     m.id, fmt::format("Ese equipo no pudo guardar el archivo (ya recibe {} "
                                       "archivos a la vez).",
                                       RECEPCIONES_A_LA_VEZ)});
    return;
  }
  ResultadoArchivo<fs::path> carpeta;
  // With hooks, the folder comes from the user's own folders and carpeta_recibidos is not
  // consulted, even when the hook gives nothing.
  if (c.usuario) {
    auto carpetas = c.usuario->carpetas_usuario ? c.usuario->carpetas_usuario() : std::nullopt;
    if (carpetas) carpeta = carpetas->recibidos;
    else carpeta = std::unexpected(std::string(NADIE));
  } else if (!c.carpeta_recibidos.empty()) {
    carpeta = c.carpeta_recibidos;
  } else {
    carpeta = std::unexpected(std::string("no hay carpeta para los archivos recibidos"));
  }
  ResultadoArchivo<Recepcion> recepcion = std::unexpected(std::string());
  if (carpeta) recepcion = preparar_recepcion(*carpeta, m.nombre, m.tamano, c.usuario);
  else recepcion = std::unexpected(carpeta.error());
  if (!recepcion) {
    responder(c, protocolo::ArchivoFin{
                     m.id, fmt::format("Ese equipo no pudo guardar el archivo ({}).",
                                       recepcion.error())});
    return;
  }
  registrar_recepcion(*c.transferencias, m.id, std::move(*recepcion));
}

void atender_trozo(const ContextoArchivos& c, const protocolo::Trozo& m) {
  // Three outcomes: no such transfer, which gets no answer; written, which is acknowledged so the
  // sender may send another; or failed, which ends the transfer on the other side.
  auto r = escribir_trozo(*c.transferencias, m.id, m.datos);
  if (!r) return;
  if (*r) responder(c, protocolo::TrozoListo{m.id});
  else responder(c, protocolo::ArchivoFin{m.id, r->error()});
}

void atender_trozo_listo(const ContextoArchivos& c, const protocolo::TrozoListo& m) {
  confirmar_trozo(*c.transferencias, m.id);
}

// The same message closes transfers in both directions: it ends a file being received, or says
// that the other side gave up one being sent from here.
void atender_archivo_fin(const ContextoArchivos& c, const protocolo::ArchivoFin& m) {
  auto fin = terminar_recepcion(*c.transferencias, m.id, m.error);
  if (fin && fin->resultado) {
    if (c.avisar) c.avisar(ArchivoRecibido{c.visor, fin->nombre, como_texto(fin->resultado->native())});
    return;
  }
  // The sender believes the file arrived whole: tell it otherwise.
  if (fin && fin->fallo_propio) responder(c, protocolo::ArchivoFin{m.id, fin->resultado.error()});
  // Any reception with this id has already left its table, so this reaches an outgoing transfer
  // that the other side refused or dropped. An unknown id does nothing.
  cancelar_transferencia(*c.transferencias, m.id);
}

void atender_pedir_archivo(const ContextoArchivos& c, const protocolo::PedirArchivo& m) {
  if (lleno(c.transferencias->m_salientes, c.transferencias->salientes, m.id, ENVIOS_A_LA_VEZ)) {
    responder(c, protocolo::ArchivoFin{
                     m.id, fmt::format("No se pudo mandar el archivo (ya se mandan {} a la vez).",
                                       ENVIOS_A_LA_VEZ)});
    return;
  }
  struct Abierto {
    Descriptor fd;
    struct stat st;
  };
  auto abierto = como_usuario(c.usuario, [&]() -> ResultadoArchivo<Abierto> {
    // Only regular files are opened (opening a device can act on it), and without blocking:
    // a FIFO put in the file's place meanwhile must not hold the input thread.
    Abierto a{Descriptor(), {}};
    if (::stat(m.ruta.c_str(), &a.st) != 0) return std::unexpected(descripcion_errno());
    // Returned without a descriptor instead of as an error, so the caller can tell a folder from
    // another special file and choose the message.
    if (!S_ISREG(a.st.st_mode)) return a;
    int fd = ::open(m.ruta.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(descripcion_errno());
    // Owned before the next check, so the early return there closes it.
    a.fd = Descriptor(fd);
    // Examined again through the descriptor: the path may have changed since the first look, and
    // the type and size used below must be those of the file actually opened.
    if (::fstat(fd, &a.st) != 0) return std::unexpected(descripcion_errno());
    return a;
  });
  if (!abierto) {
    responder(c, protocolo::ArchivoFin{m.id, fmt::format("No se pudo abrir ({}).", abierto.error())});
    return;
  }
  if (S_ISDIR(abierto->st.st_mode)) {
    responder(c, protocolo::ArchivoFin{m.id, "Es una carpeta: elige un archivo."});
    return;
  }
  if (!S_ISREG(abierto->st.st_mode)) {
    responder(c, protocolo::ArchivoFin{m.id, "No se pudo abrir (no es un archivo común)."});
    return;
  }
  // Not blocking was needed only for the open; the flag is cleared so that the sending thread gets
  // ordinary reads.
  int fd = abierto->fd.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string nombre = como_texto(fs::path(m.ruta).filename().native());
  if (nombre.empty()) nombre = "archivo";
  auto tamano = static_cast<std::uint64_t>(abierto->st.st_size);
  if (!c.enviar) return;

  PedidoEnvio pedido{std::move(abierto->fd), m.id, nombre, tamano, c.enviar, {}, {}};
  // Runs later on the sending thread, when this handler has returned, so it holds copies and no
  // references to the context.
  pedido.al_terminar = [avisar = c.avisar, visor = c.visor, nombre](const ResultadoEnvio& r,
                                                                     bool) {
    if (r && avisar) avisar(ArchivoLlevado{visor, nombre});
  };
  auto lanzado = lanzar_envio(c.transferencias, std::move(pedido), c.tiempos);
  if (!lanzado) {
    registro::escribir(registro::Nivel::Warn, "tolva_nucleo::anfitrion",
                       fmt::format("no se pudo mandar el archivo: {}", lanzado.error()));
    // Nothing stays registered; the viewer is told instead of waiting for chunks.
    responder(c, protocolo::ArchivoFin{
                     m.id, fmt::format("No se pudo mandar el archivo ({}).", lanzado.error())});
  }
}

void atender_pedir_carpeta(const ContextoArchivos& c, const protocolo::PedirCarpeta& m) {
  fs::path carpeta = m.ruta;
  // An empty path asks for the personal folder: the user's own when there are hooks, otherwise
  // HOME of this process, or "/" if that is unset or empty.
  if (m.ruta.empty()) {
    if (c.usuario) {
      auto carpetas = c.usuario->carpetas_usuario ? c.usuario->carpetas_usuario() : std::nullopt;
      if (!carpetas) {
        responder(c, protocolo::Carpeta{
                         {}, {}, {},
                         fmt::format("No se pudo abrir la carpeta personal: {}.", NADIE)});
        return;
      }
      carpeta = carpetas->personal;
    } else {
      const char* casa = std::getenv("HOME");
      carpeta = casa && *casa ? fs::path(casa) : fs::path("/");
    }
  }
  // Path and parent are filled in before opening, so a folder that cannot be read is still
  // answered with where it is and the way up.
  protocolo::Carpeta r{como_texto(carpeta.native()), padre_de(carpeta), {}, {}};
  auto entradas =
      como_usuario(c.usuario, [&]() -> ResultadoArchivo<std::vector<protocolo::EntradaCarpeta>> {
        // Opening and listing both run as the user, because examining each entry also depends on
        // that user's permissions.
        int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::unexpected(descripcion_errno());
        Descriptor d(fd);
        return listar_carpeta(fd);
      });
  if (!entradas) {
    r.error = fmt::format("No se pudo abrir esa carpeta ({}).", entradas.error());
  } else {
    ordenar_entradas(*entradas);
    r.entradas = std::move(*entradas);
  }
  responder(c, std::move(r));
}

// False means that the message is not about files and is left to the caller; true means only that
// it was handled here, not that the operation succeeded.
bool atender_mensaje(const ContextoArchivos& c, const protocolo::Mensaje& m) {
  if (auto* a = std::get_if<protocolo::Archivo>(&m)) atender_archivo(c, *a);
  else if (auto* t = std::get_if<protocolo::Trozo>(&m)) atender_trozo(c, *t);
  else if (auto* l = std::get_if<protocolo::TrozoListo>(&m)) atender_trozo_listo(c, *l);
  else if (auto* f = std::get_if<protocolo::ArchivoFin>(&m)) atender_archivo_fin(c, *f);
  else if (auto* pc = std::get_if<protocolo::PedirCarpeta>(&m)) atender_pedir_carpeta(c, *pc);
  else if (auto* pa = std::get_if<protocolo::PedirArchivo>(&m)) atender_pedir_archivo(c, *pa);
  else return false;
  return true;
}

}  // namespace nucleo::archivos
