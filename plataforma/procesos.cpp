#include "plataforma/procesos.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace plataforma {

namespace {

// Debian 12's glibc declares its pidfd wrappers without C linkage, so the calls go direct.
int abrir_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int senal_a_pidfd(int pidfd, int senal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, senal, nullptr, 0));
}

bool pidfd_termino(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

std::expected<Hijo, int> Hijo::lanzar(const std::filesystem::path& programa,
                                      const std::vector<std::string>& argumentos,
                                      const std::vector<std::string>& entorno) {
  // Everything the child touches is made before the fork: between fork and exec it may only
  // make system calls.
  std::string ruta = programa.string();
  std::vector<std::string> args_texto;
  args_texto.push_back(ruta);
  args_texto.insert(args_texto.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (auto& a : args_texto) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texto = entorno;
  std::vector<char*> envp;
  for (auto& e : env_texto) envp.push_back(e.data());
  envp.push_back(nullptr);

  int retencion[2];
  int resultado[2];
  // The hold is a socket pair, so releasing a child that died meanwhile raises no SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, retencion) != 0)
    return std::unexpected(errno);
  if (::pipe2(resultado, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(retencion[0]);
    ::close(retencion[1]);
    return std::unexpected(e);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {retencion[0], retencion[1], resultado[0], resultado[1]}) ::close(fd);
    return std::unexpected(e);
  }
  if (pid == 0) {
    sigset_t nada;
    sigemptyset(&nada);
    sigprocmask(SIG_SETMASK, &nada, nullptr);
    struct sigaction por_defecto {};
    por_defecto.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &por_defecto, nullptr);
    ::setsid();
    char b = 0;
    ssize_t n;
    do {
      n = ::read(retencion[0], &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    // Whatever the parent had open stays out of the program (the pipes are close-on-exec).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] ssize_t w = ::write(resultado[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(retencion[0]);
  ::close(resultado[1]);
  Hijo h;
  h.pid_ = pid;
  h.retencion_ = Descriptor(retencion[1]);
  h.resultado_ = Descriptor(resultado[0]);
  // The child is not reaped yet, so this pid is still it.
  h.pidfd_ = Descriptor(abrir_pidfd(pid));
  if (!h.pidfd_) {
    const int e = errno;
    h.matar_y_recoger();
    return std::unexpected(e);
  }
  return h;
}

Hijo::Hijo(Hijo&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      pidfd_(std::move(o.pidfd_)),
      retencion_(std::move(o.retencion_)),
      resultado_(std::move(o.resultado_)) {}

Hijo& Hijo::operator=(Hijo&& o) noexcept {
  if (this != &o) {
    matar_y_recoger();
    pid_ = std::exchange(o.pid_, 0);
    pidfd_ = std::move(o.pidfd_);
    retencion_ = std::move(o.retencion_);
    resultado_ = std::move(o.resultado_);
  }
  return *this;
}

Hijo::~Hijo() { matar_y_recoger(); }

std::expected<void, Hijo::FalloSoltar> Hijo::soltar() {
  if (!retencion_) return std::unexpected(FalloSoltar{false, EINVAL});
  const char b = 1;
  ssize_t n;
  do {
    n = ::send(retencion_.get(), &b, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int error_escritura = errno;
  retencion_.cerrar();
  if (n != 1) return std::unexpected(FalloSoltar{false, n < 0 ? error_escritura : EIO});
  int error_exec = 0;
  ssize_t leidos;
  do {
    leidos = ::read(resultado_.get(), &error_exec, sizeof error_exec);
  } while (leidos < 0 && errno == EINTR);
  resultado_.cerrar();
  if (leidos == static_cast<ssize_t>(sizeof error_exec))
    return std::unexpected(FalloSoltar{true, error_exec});
  return {};
}

bool Hijo::termino() const { return pidfd_ && pidfd_termino(pidfd_.get()); }

void Hijo::matar_y_recoger() {
  if (pid_ <= 0) return;
  if (pidfd_) {
    senal_a_pidfd(pidfd_.get(), SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = 0;
  pidfd_.cerrar();
  retencion_.cerrar();
  resultado_.cerrar();
}

std::expected<ProcesoAjeno, int> ProcesoAjeno::abrir(pid_t pid) {
  if (pid <= 0) return std::unexpected(ESRCH);
  ProcesoAjeno p;
  p.pidfd_ = Descriptor(abrir_pidfd(pid));
  if (!p.pidfd_) return std::unexpected(errno);
  p.pid_ = pid;
  return p;
}

ProcesoAjeno ProcesoAjeno::desde_pidfd(Descriptor pidfd, pid_t pid) {
  ProcesoAjeno p;
  p.pidfd_ = std::move(pidfd);
  p.pid_ = pid;
  return p;
}

bool ProcesoAjeno::termino() const { return !pidfd_ || pidfd_termino(pidfd_.get()); }

}  // namespace plataforma
