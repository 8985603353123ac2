// Frame reading, plain and sealed. The fuzzer's stream reaches the channel's reader through a
// real socket, and the reader goes on until it reports an error, as a session would.
//
// Input: one byte of settings (bit 0: the stream is the rest as it is; bit 1: the reader is
// sealed with the session key), then, unless raw, records that each become one frame:
// clase u8, largo u16, veces u8, then largo payload bytes repeated veces + 1 times. Bits 0-1 of
// clase are the frame's class byte; bit 7 asks for the payload to be sealed here with the
// session key and the next counter, as an honest peer would. For a frame sealed that way the
// reader must give exactly what decoding its plaintext gives; for a plain frame on an unsealed
// reader, exactly what decoding the payload gives.

#include <sodium.h>

#include <optional>

#include "fuzz/comun/comun.h"
#include "nucleo/canal.h"

using namespace nucleo;
using namespace nucleo::canal;

namespace {

constexpr std::size_t MAXIMO_FLUJO = 4u << 20;

const secreto::Llave& llave() {
  static const secreto::Llave l = [] {
    std::array<std::uint8_t, secreto::Llave::LARGO> b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
    return secreto::Llave(b);
  }();
  return l;
}

Bytes sellado(const Bytes& texto, std::uint64_t contador) {
  secreto::preparar();
  Bytes s(texto.size() + LARGO_SELLO);
  const auto nonce = nonce_de(contador);
  crypto_aead_chacha20poly1305_ietf_encrypt(s.data(), nullptr, texto.data(), texto.size(),
                                            nullptr, 0, nullptr, nonce.data(), llave().data());
  return s;
}

void poner_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// What the reader must give for one frame, when it can be told in advance.
using Esperado = std::optional<Resultado<Mensaje>>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  fuzz::Entrada e(datos, largo);
  const std::uint8_t ajustes = e.u8();
  const bool crudo = ajustes & 1;
  const bool lector_sellado = ajustes & 2;

  Bytes flujo;
  std::vector<Esperado> esperados;
  if (crudo) {
    const auto resto = e.resto();
    flujo.assign(resto.begin(), resto.end());
  } else {
    std::uint64_t contador = 0;
    while (!e.vacia()) {
      const std::uint8_t clase = e.u8();
      const std::size_t n = e.u16();
      const std::size_t veces = e.u8() + 1u;
      const auto trozo = e.bytes(n);
      Bytes payload;
      for (std::size_t i = 0; i < veces && flujo.size() + payload.size() < MAXIMO_FLUJO; ++i)
        payload.insert(payload.end(), trozo.begin(), trozo.end());
      const std::uint8_t byte_clase = clase & 3;
      Esperado esperado;
      if (byte_clase == CLASE_SELLADA && (clase & 0x80) && lector_sellado) {
        esperado = protocolo::decodificar_mensaje(payload);
        payload = sellado(payload, contador);
      } else if (byte_clase == CLASE_PLANA && !lector_sellado && !payload.empty()) {
        esperado = protocolo::decodificar_mensaje(payload);
      }
      if (byte_clase == CLASE_SELLADA) ++contador;
      poner_u32(flujo, static_cast<std::uint32_t>(payload.size() + 1));
      flujo.push_back(byte_clase);
      flujo.insert(flujo.end(), payload.begin(), payload.end());
      esperados.push_back(std::move(esperado));
    }
  }

  fuzz::Par par;
  auto canal = crear_canal(par.propio);
  fuzz::exigir(canal.has_value(), "crear_canal");
  if (lector_sellado) canal->lector.sellar(llave());
  par.mandar(std::move(flujo));

  for (std::size_t i = 0;; ++i) {
    auto m = recibir_mensaje(canal->lector);
    if (i < esperados.size() && esperados[i]) {
      const auto& esperado = *esperados[i];
      fuzz::exigir(m.has_value() == esperado.has_value(), "el lector no dio lo que trae la trama");
      if (m) fuzz::exigir(*m == *esperado, "el lector dio otro mensaje");
      else fuzz::exigir(m.error() == esperado.error(), "el lector dio otro error");
    }
    if (!m) {
      (void)m.error().mostrar();
      fuzz::exigir(crudo || i <= esperados.size(), "el lector leyó tramas que no se mandaron");
      break;
    }
    (void)protocolo::depurar(*m);
  }
  return 0;
}
