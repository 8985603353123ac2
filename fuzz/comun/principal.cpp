// The entry of every fuzz target. Under afl-fuzz (which sets __AFL_SHM_ID) the AFL++ driver
// runs the target in persistent mode; otherwise every argument, a file or a folder of files,
// goes through the target once: the seed corpus as a regression test, or one saved crash to
// reproduce it.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo);
#if TOLVA_AFL
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*objetivo)(const std::uint8_t*, std::size_t));
#endif

namespace fs = std::filesystem;

#if TOLVA_AFL
// In persistent mode each child of the fork server stops itself between inputs; when afl-fuzz
// ends it kills the fork server, and the child it was holding would stay behind, stopped, for
// good. Each child goes with its parent instead.
int atado_al_servidor(const std::uint8_t* datos, std::size_t largo) {
  static pid_t atado = 0;
  if (const pid_t yo = ::getpid(); yo != atado) {
    atado = yo;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(0);  // the parent was gone before the line above
  }
  return LLVMFuzzerTestOneInput(datos, largo);
}
#endif

int main(int argc, char** argv) {
#if TOLVA_AFL
  if (std::getenv("__AFL_SHM_ID") != nullptr)
    return LLVMFuzzerRunDriver(&argc, &argv, atado_al_servidor);
#endif
  std::vector<fs::path> entradas;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) entradas.push_back(e.path());
    } else {
      entradas.push_back(p);
    }
  }
  std::sort(entradas.begin(), entradas.end());
  if (entradas.empty()) {
    std::fprintf(stderr, "uso: %s ENTRADA|CARPETA...\n", argv[0]);
    return 2;
  }
  for (const auto& e : entradas) {
    std::ifstream f(e, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "no se pudo leer %s\n", e.c_str());
      return 1;
    }
    std::vector<std::uint8_t> datos{std::istreambuf_iterator<char>(f), {}};
    // Named first, so a crash report says which input it was.
    std::fprintf(stderr, "-- %s\n", e.c_str());
    static const std::uint8_t nada = 0;
    LLVMFuzzerTestOneInput(datos.empty() ? &nada : datos.data(), datos.size());
  }
  std::printf("%zu entradas, ninguna falló\n", entradas.size());
  return 0;
}
