#pragma once
// Processes held through a pidfd, so that a process is never confused with a later one that
// got its number.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "plataforma/descriptor.h"

namespace plataforma {

// A child process of ours. It is held from its start (it waits on a pipe before it runs the
// program) until `soltar`, so its pid can be recorded before it can do anything; it is only
// reaped by `matar_y_recoger`, so until then its pid cannot belong to any other process.
class Hijo {
 public:
  // Starts the held child. `argumentos` are argv[1...]; `entorno` is the whole environment
  // ("NAME=value"). The child runs in a session of its own with every signal unblocked and at
  // their default action, and inherits no descriptor but 0, 1 and 2. The error is an errno.
  static std::expected<Hijo, int> lanzar(const std::filesystem::path& programa,
                                         const std::vector<std::string>& argumentos,
                                         const std::vector<std::string>& entorno);

  Hijo(Hijo&& o) noexcept;
  Hijo& operator=(Hijo&& o) noexcept;
  ~Hijo();

  pid_t pid() const { return pid_; }

  // Why a held child did not get to run its program: the program could not be run (ENOENT for
  // a missing file), or the child could not be released.
  struct FalloSoltar {
    bool al_ejecutar;
    int error;
  };
  // Lets the child run the program, and waits until it has.
  std::expected<void, FalloSoltar> soltar();

  // Whether the child has ended (it stays unreaped until `matar_y_recoger`).
  bool termino() const;

  // Kills the child (SIGKILL) unless it has ended, and reaps it. From then on its pid may be
  // given to another process.
  void matar_y_recoger();

 private:
  Hijo() = default;
  pid_t pid_ = 0;
  Descriptor pidfd_;
  Descriptor retencion_;  // write end of the pipe the child waits on
  Descriptor resultado_;  // read end: the exec's errno, or nothing once the program runs
};

// A process that is not our child, held by a pidfd so that its end is seen, and its identity
// checked, without trusting its number again.
class ProcesoAjeno {
 public:
  // Fails (errno) when no such process runs.
  static std::expected<ProcesoAjeno, int> abrir(pid_t pid);
  // Takes a pidfd the kernel gave for process `pid`.
  static ProcesoAjeno desde_pidfd(Descriptor pidfd, pid_t pid);

  pid_t pid() const { return pid_; }
  bool termino() const;
  // Whether `pid` is this very process: it still runs, so the number is still its own.
  bool es(pid_t pid) const { return pid == pid_ && !termino(); }

 private:
  ProcesoAjeno() = default;
  pid_t pid_ = 0;
  Descriptor pidfd_;
};

}  // namespace plataforma
