// Received file names. Whatever name the other side announces, the safe name is one plain
// component the file system takes, and the file is made inside the destination folder, also
// when the name is already taken there.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fuzz/comun/comun.h"
#include "nucleo/archivos.h"
#include "nucleo/protocolo.h"

using namespace nucleo::archivos;
namespace fs = std::filesystem;

namespace {

const fs::path& carpeta() {
  static const fs::path c = [] {
    std::string plantilla = (fs::temp_directory_path() / "tolva-fuzz-nombres-XXXXXX").string();
    if (::mkdtemp(plantilla.data()) == nullptr) fuzz::fallo("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(carpeta(), ec);
    });
    return fs::path(plantilla);
  }();
  return c;
}

// Linux keeps at most 255 bytes of a name; room is left for " (n)" and ".parte".
constexpr std::size_t BYTES_MAXIMOS = 255 - 13 - 6;

void comprobar_nombre(const std::string& s) {
  fuzz::exigir(!s.empty() && s != "." && s != "..", "un nombre vacío o de carpeta");
  fuzz::exigir(s.size() <= BYTES_MAXIMOS, "un nombre más largo que lo que cabe");
  fuzz::exigir(nucleo::protocolo::es_utf8(s), "un nombre que no es UTF-8");
  fuzz::exigir(s.front() != '.', "un nombre oculto");
  for (unsigned char c : s) {
    fuzz::exigir(c >= 0x20 && c != 0x7F, "un carácter de control en el nombre");
    fuzz::exigir(std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) ==
                     std::string_view::npos,
                 "un carácter prohibido en el nombre");
  }
  // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    fuzz::exigir(!(static_cast<unsigned char>(s[i]) == 0xC2 &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F),
                 "un carácter de control C1 en el nombre");
}

void comprobar_destino(const Destino& d) {
  fuzz::exigir(d.ruta_final.parent_path() == carpeta(), "el archivo cae fuera de la carpeta");
  fuzz::exigir(d.ruta_parte == fs::path(d.ruta_final.native() + ".parte"), "otro .parte");
  struct stat st {};
  fuzz::exigir(::lstat(d.ruta_parte.c_str(), &st) == 0 && S_ISREG(st.st_mode),
               "el .parte no quedó hecho");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string anunciado(reinterpret_cast<const char*>(datos), largo);
  const std::string seguro = nombre_seguro(anunciado);
  comprobar_nombre(seguro);

  auto primero = preparar_destino(carpeta(), seguro);
  fuzz::exigir(primero.has_value(), "un nombre seguro que no se puede crear");
  comprobar_destino(*primero);
  auto segundo = preparar_destino(carpeta(), seguro);
  fuzz::exigir(segundo.has_value(), "el segundo con el mismo nombre no se puede crear");
  comprobar_destino(*segundo);
  fuzz::exigir(segundo->ruta_final != primero->ruta_final, "dos archivos en un mismo nombre");

  ::unlink(primero->ruta_parte.c_str());
  ::unlink(segundo->ruta_parte.c_str());
  return 0;
}
