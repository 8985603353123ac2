#pragma once
// The host's notices as the helper passes them on: the form its log shows, and the "AVISO"
// request the service keeps for the app.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nucleo/anfitrion.h"

namespace ayudante {

inline constexpr std::size_t LARGO_CAMPO = 300;  // characters, not bytes

// The log's form: `Conectado { visor: "…", direccion: "…" }`, `Servidor(SinConexion("…"))`,
// `Bloqueo(Protegida)`; texts quoted with backslash, quote and control characters escaped.
// `CodigoNuevo` shows without its code.
std::string forma_de_registro(const nucleo::anfitrion::EventoAnfitrion& e);

// The kind word, then the fields, uncleaned.
std::vector<std::string> partes_de_aviso(const nucleo::anfitrion::EventoAnfitrion& e);

// One part as it is sent: its first 300 characters, each character below U+0020 or from
// U+007F to U+009F made a space, so no part carries a TAB or a line end.
std::string limpiar_parte(std::string_view parte);

// "AVISO " and the cleaned parts joined by TAB.
std::string pedido_de_aviso(const nucleo::anfitrion::EventoAnfitrion& e);

}  // namespace ayudante
