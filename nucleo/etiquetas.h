#pragma once
// The fixed labels of the session handshake. Host and viewer must use exactly these bytes:
// changing any of them makes old and new builds unable to talk to each other.

#include <string_view>

namespace nucleo::etiquetas {

// SPAKE2 identities: the viewer is side A, the host side B.
inline constexpr std::string_view IDENTIDAD_VISOR = "brena-tolva visor";
inline constexpr std::string_view IDENTIDAD_ANFITRION = "brena-tolva anfitrion";

// HKDF-SHA256 salt and the info label of each direction's key.
inline constexpr std::string_view SAL = "brena-tolva/4";
inline constexpr std::string_view INFO_VISOR_A_ANFITRION = "brena-tolva:v->a:4";
inline constexpr std::string_view INFO_ANFITRION_A_VISOR = "brena-tolva:a->v:4";

static_assert(IDENTIDAD_VISOR.size() == 17);
static_assert(IDENTIDAD_ANFITRION.size() == 21);
static_assert(SAL.size() == 13);
static_assert(INFO_VISOR_A_ANFITRION.size() == 18);
static_assert(INFO_ANFITRION_A_VISOR.size() == 18);

}  // namespace nucleo::etiquetas
