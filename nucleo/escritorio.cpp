#include "nucleo/escritorio.h"

namespace nucleo::escritorio {
namespace {

// X11 has one screen that always receives input: every thread sits on it already.
class EscritorioUnico final : public Escritorios {
 public:
  Manija del_hilo() override { return 1; }
  std::optional<Manija> abrir_entrada() override { return Manija{1}; }
  std::optional<std::string> nombre(Manija) override { return "Default"; }
  bool poner_en_hilo(Manija) override { return true; }
  void cerrar(Manija) override {}
};

}  // namespace

std::shared_ptr<Escritorios> escritorios_del_sistema() {
  return std::make_shared<EscritorioUnico>();
}

SeguidorEscritorio leer_escritorio_hilo(std::shared_ptr<Escritorios> sistema) {
  SeguidorEscritorio s;
  s.hilo = sistema->del_hilo();
  s.inicial = sistema->nombre(s.hilo);
  s.ultimo = s.inicial;
  s.sistema = std::move(sistema);
  return s;
}

std::optional<std::string> seguir_escritorio_entrada(SeguidorEscritorio& s) {
  Escritorios& sis = *s.sistema;
  auto nuevo = sis.abrir_entrada();
  if (!nuevo) return std::nullopt;
  auto nombre = sis.nombre(*nuevo);
  if (!nombre) {
    sis.cerrar(*nuevo);
    return std::nullopt;
  }
  if (s.ultimo && *s.ultimo == *nombre) {
    sis.cerrar(*nuevo);
    return std::nullopt;
  }
  if (!s.inicial || *nombre != *s.inicial || s.hilo == 0) {
    if (!sis.poner_en_hilo(*nuevo)) {
      sis.cerrar(*nuevo);
      return std::nullopt;
    }
    if (s.abierto) sis.cerrar(*s.abierto);
    s.abierto = *nuevo;
  } else {
    // Back on the thread's own desktop: its saved handle, not the one just opened.
    sis.cerrar(*nuevo);
    if (!sis.poner_en_hilo(s.hilo)) return std::nullopt;
    if (s.abierto) sis.cerrar(*s.abierto);
    s.abierto.reset();
  }
  s.ultimo = nombre;
  return nombre;
}

void restaurar_escritorio(SeguidorEscritorio& s) {
  if (!s.abierto) return;
  if (s.hilo != 0) s.sistema->poner_en_hilo(s.hilo);
  s.sistema->cerrar(*s.abierto);
  s.abierto.reset();
}

}  // namespace nucleo::escritorio
