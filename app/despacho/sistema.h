#pragma once
// What the commands hand to the desktop around the app, on Linux: a web page for the
// person's browser, a received file shown in the file manager, the elevated relaunch, the
// program's own path and the start at sign-in. Programs are started without a shell, each
// argument as it is, and are not waited for.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::despacho {

// How an elevated start ended.
struct Elevacion {
  enum class Fin {
    Abierto,  // the program runs elevated
    Negado,   // the person refused the permission prompt
    Fallo,    // anything else; `codigo` says what
  };
  Fin fin = Fin::Fallo;
  // Fallo: the exit status of the elevation program, or the error number of a start that
  // did not happen.
  int codigo = 0;
};

class Sistema {
 public:
  virtual ~Sistema() = default;
  // Gives an address to the person's browser.
  virtual void abrir_direccion(const std::string& direccion) = 0;
  // A file shown selected in its folder, or a folder shown, by the file manager; the file is
  // never opened.
  virtual void mostrar(const std::filesystem::path& ruta, bool es_archivo) = 0;
  // Starts `programa` as administrator after the system's permission prompt; returns once it
  // runs, or once the prompt ended without it.
  virtual Elevacion elevar(const std::filesystem::path& programa,
                           const std::vector<std::string>& argumentos) = 0;
  // The running program's own file.
  virtual std::expected<std::filesystem::path, std::string> programa_propio() = 0;
};

struct OpcionesSistema {
  // Opens an address or a folder with the person's own programs.
  std::string abridor = "xdg-open";
  // Asks for permission and runs a program as root; exits 126 when the person says no.
  std::string elevador = "pkexec";
  // The session bus; empty: the person's own.
  std::string bus;
  std::chrono::milliseconds espera_bus{2000};
  // How often the elevation is looked at while the prompt is open.
  std::chrono::milliseconds paso_elevar{50};
};

// The file manager is asked over the session bus (org.freedesktop.FileManager1 ShowItems,
// ShowFolders); when none answers, the folder goes to the opener. The elevation runs
// `env DISPLAY=... XAUTHORITY=... programa argumentos...` through the elevator, so the
// elevated program reaches this display, and counts as open once the program itself runs.
class SistemaLinux : public Sistema {
 public:
  explicit SistemaLinux(OpcionesSistema o = {}) : o_(std::move(o)) {}
  void abrir_direccion(const std::string& direccion) override;
  void mostrar(const std::filesystem::path& ruta, bool es_archivo) override;
  Elevacion elevar(const std::filesystem::path& programa,
                   const std::vector<std::string>& argumentos) override;
  std::expected<std::filesystem::path, std::string> programa_propio() override;

 private:
  bool pedir_al_gestor(const char* metodo, const std::string& uri);
  OpcionesSistema o_;
};

// Starts a program (found on PATH when it has no '/') with these arguments and leaves it: a
// grandchild of this process, so nothing has to wait for it. False when it could not start.
bool lanzar_suelto(const std::string& programa, const std::vector<std::string>& argumentos);

// A path as a file:// URI, every byte outside the unreserved set and '/' percent-encoded.
std::string uri_de_archivo(const std::filesystem::path& ruta);

// The start at sign-in: an XDG autostart entry named after the product that starts this
// program with the single argument "--al-iniciar".
class InicioSesion {
 public:
  InicioSesion(std::filesystem::path entrada, std::filesystem::path programa)
      : entrada_(std::move(entrada)), programa_(std::move(programa)) {}
  virtual ~InicioSesion() = default;
  // Writes the entry (folders made as needed, through a temporary file).
  virtual std::expected<void, std::string> activar();
  // Removes it; a missing entry is no failure.
  virtual std::expected<void, std::string> desactivar();
  bool activo() const;
  const std::filesystem::path& entrada() const { return entrada_; }

 private:
  std::filesystem::path entrada_;
  std::filesystem::path programa_;
};

inline constexpr const char* ARGUMENTO_AL_INICIAR = "--al-iniciar";
// $XDG_CONFIG_HOME/autostart/brena-tolva.desktop; none without a home folder.
std::optional<std::filesystem::path> ruta_inicio_sesion();
// The entry's text: the product's name and an Exec line quoted as the desktop-entry rules
// ask, so any path reaches the program as one argument.
std::string texto_inicio_sesion(const std::filesystem::path& programa);

}  // namespace app::despacho
