#pragma once
// The system credential store: every secret of the app (account and device credentials, the
// device secret, the owner's unattended password, remembered passwords of other computers)
// lives only here, as entries of the service "com.tesvar.tolva" named by user name. On Linux
// the store is the Secret Service (gnome-keyring, KWallet...) on the session bus; when none
// answers the store fails with its texts, and nothing is ever kept in a file of our own.
//
// The entries:
//   <base>               the account credential of the account server at API base <base>
//   "equipo:" + <base>   the device credential of a company device
//   "secreto:" + <base>  the company device secret (hex)
//   "desatendido"        the owner's unattended password
//   "clave-" + <id>      a remembered password of another computer (ID in plain decimal)
//
// Calls block on the session bus; they may come from any thread, and never with a member
// lock of Estado held.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "encuentro/ids.h"

namespace app {

inline constexpr std::string_view SERVICIO_LLAVERO = "com.tesvar.tolva";

namespace texto {
inline constexpr std::string_view LLAVERO_CERRADO = "No se pudo abrir el llavero del sistema.";
inline constexpr std::string_view LLAVERO_NO_GUARDO = "No se pudo guardar en el llavero del sistema ({}).";
}  // namespace texto

class Llavero {
 public:
  // The Secret Service of the session bus. Nothing is opened until the first call.
  Llavero();
  virtual ~Llavero();
  Llavero(const Llavero&) = delete;
  Llavero& operator=(const Llavero&) = delete;

  // The store every part of the app uses.
  static Llavero& del_proceso();

  // The entry's value exactly as written; none when there is no such entry, no store, or the
  // store reports an error.
  // (Virtual so a test can make the real store refuse one entry and not another.)
  virtual std::optional<std::string> leer(const std::string& nombre);
  // Creates or replaces the entry.
  virtual std::expected<void, std::string> guardar(const std::string& nombre, const std::string& valor);
  // Deletes the entry; a missing entry or store and every store error are ignored.
  virtual void borrar(const std::string& nombre);

 private:
  struct Servicio;
  // The connection, opened at the first call that finds it missing.
  std::shared_ptr<Servicio> servicio();
  std::mutex m_;
  std::shared_ptr<Servicio> servicio_;
};

// The named entries.
std::string entrada_secreto(std::string_view base);   // "secreto:" + base
std::string entrada_equipo(std::string_view base);    // "equipo:" + base
inline constexpr std::string_view ENTRADA_DESATENDIDO = "desatendido";

std::optional<std::string> leer_secreto(Llavero& l, std::string_view base);
std::expected<void, std::string> guardar_secreto(Llavero& l, std::string_view base,
                                                 const std::string& valor);
void borrar_secreto(Llavero& l, std::string_view base);
std::optional<std::string> leer_credencial_equipo(Llavero& l, std::string_view base);
void borrar_credencial_equipo(Llavero& l, std::string_view base);
// The remembered password of another computer ("clave-{id}").
std::optional<std::string> clave_recordada(Llavero& l, encuentro::IdEquipo id);

}  // namespace app
