#pragma once
// The OpenH264 parameters of every (re)configuration of the H.264 encoder.

#include <wels/codec_api.h>

namespace nucleo::codificar {

// Sets the fixed fields on top of what GetDefaultParams filled in.
void ajustar_parametros(SEncParamExt& p, int ancho, int alto, int tasa);

}  // namespace nucleo::codificar
