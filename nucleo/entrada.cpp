#include "nucleo/entrada.h"

#include <array>
#include <utility>

namespace nucleo::entrada {
namespace {

struct Fila {
  std::string_view nombre;
  std::uint16_t escaneo;
};

// KeyboardEvent.code names and their set-1 make codes.
constexpr std::array<Fila, 105> TABLA_TECLAS{{
    {"KeyA", 0x1E}, {"KeyB", 0x30}, {"KeyC", 0x2E}, {"KeyD", 0x20}, {"KeyE", 0x12},
    {"KeyF", 0x21}, {"KeyG", 0x22}, {"KeyH", 0x23}, {"KeyI", 0x17}, {"KeyJ", 0x24},
    {"KeyK", 0x25}, {"KeyL", 0x26}, {"KeyM", 0x32}, {"KeyN", 0x31}, {"KeyO", 0x18},
    {"KeyP", 0x19}, {"KeyQ", 0x10}, {"KeyR", 0x13}, {"KeyS", 0x1F}, {"KeyT", 0x14},
    {"KeyU", 0x16}, {"KeyV", 0x2F}, {"KeyW", 0x11}, {"KeyX", 0x2D}, {"KeyY", 0x15},
    {"KeyZ", 0x2C},
    {"Digit1", 0x02}, {"Digit2", 0x03}, {"Digit3", 0x04}, {"Digit4", 0x05}, {"Digit5", 0x06},
    {"Digit6", 0x07}, {"Digit7", 0x08}, {"Digit8", 0x09}, {"Digit9", 0x0A}, {"Digit0", 0x0B},
    {"Enter", 0x1C}, {"Escape", 0x01}, {"Backspace", 0x0E}, {"Tab", 0x0F}, {"Space", 0x39},
    {"Minus", 0x0C}, {"Equal", 0x0D}, {"BracketLeft", 0x1A}, {"BracketRight", 0x1B},
    {"Backslash", 0x2B}, {"Semicolon", 0x27}, {"Quote", 0x28}, {"Backquote", 0x29},
    {"Comma", 0x33}, {"Period", 0x34}, {"Slash", 0x35}, {"IntlBackslash", 0x56},
    {"CapsLock", 0x3A},
    {"F1", 0x3B}, {"F2", 0x3C}, {"F3", 0x3D}, {"F4", 0x3E}, {"F5", 0x3F}, {"F6", 0x40},
    {"F7", 0x41}, {"F8", 0x42}, {"F9", 0x43}, {"F10", 0x44}, {"F11", 0x57}, {"F12", 0x58},
    {"PrintScreen", 0xE037}, {"ScrollLock", 0x46}, {"Insert", 0xE052}, {"Home", 0xE047},
    {"PageUp", 0xE049}, {"Delete", 0xE053}, {"End", 0xE04F}, {"PageDown", 0xE051},
    {"ArrowRight", 0xE04D}, {"ArrowLeft", 0xE04B}, {"ArrowDown", 0xE050}, {"ArrowUp", 0xE048},
    {"NumLock", 0x45}, {"NumpadDivide", 0xE035}, {"NumpadMultiply", 0x37},
    {"NumpadSubtract", 0x4A}, {"NumpadAdd", 0x4E}, {"NumpadEnter", 0xE01C},
    {"NumpadDecimal", 0x53}, {"NumpadEqual", 0x59}, {"Numpad0", 0x52}, {"Numpad1", 0x4F},
    {"Numpad2", 0x50}, {"Numpad3", 0x51}, {"Numpad4", 0x4B}, {"Numpad5", 0x4C},
    {"Numpad6", 0x4D}, {"Numpad7", 0x47}, {"Numpad8", 0x48}, {"Numpad9", 0x49},
    {"ControlLeft", 0x1D}, {"ShiftLeft", 0x2A}, {"AltLeft", 0x38}, {"MetaLeft", 0xE05B},
    {"ControlRight", 0xE01D}, {"ShiftRight", 0x36}, {"AltRight", 0xE038},
    {"MetaRight", 0xE05C}, {"ContextMenu", 0xE05D},
}};

// Extended scan codes and their Linux key codes (KEY_KPENTER ... KEY_COMPOSE).
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 18> EXTENDIDAS{{
    {0xE01C, 96}, {0xE01D, 97}, {0xE035, 98}, {0xE037, 99}, {0xE038, 100}, {0xE047, 102},
    {0xE048, 103}, {0xE049, 104}, {0xE04B, 105}, {0xE04D, 106}, {0xE04F, 107},
    {0xE050, 108}, {0xE051, 109}, {0xE052, 110}, {0xE053, 111}, {0xE05B, 125},
    {0xE05C, 126}, {0xE05D, 127},
}};

}  // namespace

std::optional<std::uint16_t> codigo_de_tecla(std::string_view nombre) {
  for (const auto& f : TABLA_TECLAS)
    if (f.nombre == nombre) return f.escaneo;
  return std::nullopt;
}

std::optional<std::uint16_t> evdev_de_escaneo(std::uint16_t escaneo) {
  // Plain make codes 01..58 are the Linux key codes themselves; 59 is the keypad's "=".
  if (escaneo >= 0x01 && escaneo <= 0x58) return escaneo;
  if (escaneo == 0x59) return 117;  // KEY_KPEQUAL
  for (const auto& [e, codigo] : EXTENDIDAS)
    if (e == escaneo) return codigo;
  return std::nullopt;
}

std::string_view intercambiar_meta(std::string_view nombre) {
  if (nombre == "MetaLeft") return "ControlLeft";
  if (nombre == "ControlLeft") return "MetaLeft";
  if (nombre == "MetaRight") return "ControlRight";
  if (nombre == "ControlRight") return "MetaRight";
  return nombre;
}

void Timbre::esperar(std::chrono::milliseconds tiempo) {
  std::unique_lock l(m_);
  cv_.wait_for(l, tiempo, [this] { return tocado_; });
  tocado_ = false;
}

void Timbre::despertar() {
  {
    std::lock_guard l(m_);
    tocado_ = true;
  }
  cv_.notify_all();
}

void vigilar_bloqueo(const Vigia& v) {
  auto terminada = [&] { return v.sesion_terminada && v.sesion_terminada->load(); };
  auto detenido = [&] { return v.detenido && v.detenido->load(); };
  if (terminada()) return;
  Timbre propio;
  Timbre& timbre = v.timbre ? *v.timbre : propio;
  auto anterior = protocolo::MotivoBloqueo::Ninguno;
  while (!detenido()) {
    const auto motivo = v.sonda();
    if (motivo != anterior) {
      if (!v.enviar(protocolo::Mensaje{protocolo::Bloqueo{motivo}})) return;
      if (v.avisar) v.avisar(motivo);
    }
    timbre.esperar(v.tiempos.intervalo_bloqueo);
    if (terminada()) return;
    anterior = motivo;
  }
}

}  // namespace nucleo::entrada
