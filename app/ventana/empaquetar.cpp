// Build tool: writes the C++ source of the page table from the front-end build's folder.
// Each file becomes a record (its path under the folder with a leading "/", its bytes
// Brotli-compressed); an HTML file with an inline script is refused, since the page's
// content security policy allows none.
//   tolva_empaquetar <carpeta dist> <salida.cpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A <script> without src holds its code inline.
bool tiene_guion_en_linea(const std::string& html) {
  static const std::regex guion("<script\\b([^>]*)>", std::regex::icase);
  static const std::regex src("\\bsrc\\s*=", std::regex::icase);
  for (std::sregex_iterator i(html.begin(), html.end(), guion), fin; i != fin; ++i) {
    if (!std::regex_search((*i)[1].str(), src)) return true;
  }
  return false;
}

std::string comprimir(const std::string& datos) {
  std::string salida(BrotliEncoderMaxCompressedSize(datos.size()) + 16, '\0');
  std::size_t tam = salida.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, datos.size(),
                             reinterpret_cast<const std::uint8_t*>(datos.data()), &tam,
                             reinterpret_cast<std::uint8_t*>(salida.data()))) {
    return {};
  }
  salida.resize(tam);
  return salida;
}

// A C string literal of the path.
std::string literal(const std::string& t) {
  std::string r = "\"";
  for (unsigned char c : t) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      r += b;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: tolva_empaquetar <carpeta> <salida.cpp>\n");
    return 2;
  }
  const fs::path carpeta = argv[1];
  std::vector<std::pair<std::string, fs::path>> archivos;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    if (!e.is_regular_file()) continue;
    archivos.emplace_back("/" + fs::relative(e.path(), carpeta).generic_string(), e.path());
  }
  std::sort(archivos.begin(), archivos.end());
  if (archivos.empty()) {
    std::fprintf(stderr, "tolva_empaquetar: %s no tiene archivos\n", argv[1]);
    return 1;
  }
  std::ostringstream o;
  o << "// Made by tolva_empaquetar from the page's build; not edited by hand.\n"
       "#include \"app/ventana/pagina.h\"\n\nnamespace app::ventana {\n\nnamespace {\n";
  std::vector<std::size_t> originales;
  for (std::size_t i = 0; i < archivos.size(); ++i) {
    const std::string datos = leer(archivos[i].second);
    if (archivos[i].first.ends_with(".html") && tiene_guion_en_linea(datos)) {
      std::fprintf(stderr, "tolva_empaquetar: %s tiene un script en línea\n", archivos[i].first.c_str());
      return 1;
    }
    const std::string c = comprimir(datos);
    if (c.empty() && !datos.empty()) {
      std::fprintf(stderr, "tolva_empaquetar: no se pudo comprimir %s\n", archivos[i].first.c_str());
      return 1;
    }
    originales.push_back(datos.size());
    o << "const unsigned char d" << i << "[] = {";
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(c[k])) << ",";
    }
    if (c.empty()) o << "0";
    o << "};\nconstexpr std::size_t t" << i << " = " << c.size() << ";\n";
  }
  o << "}  // namespace\n\nconst ArchivoEmbebido ARCHIVOS_PAGINA[] = {\n";
  for (std::size_t i = 0; i < archivos.size(); ++i) {
    o << "    {" << literal(archivos[i].first) << ", d" << i << ", t" << i << ", " << originales[i] << "},\n";
  }
  o << "};\nconst std::size_t CANTIDAD_ARCHIVOS_PAGINA = " << archivos.size() << ";\n\n}  // namespace app::ventana\n";
  const fs::path salida = argv[2];
  const fs::path temporal = salida.native() + ".nuevo";
  {
    std::ofstream f(temporal, std::ios::binary | std::ios::trunc);
    f << o.str();
    if (!f) return 1;
  }
  fs::rename(temporal, salida);
  return 0;
}
