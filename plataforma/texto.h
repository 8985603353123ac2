#pragma once
// Text that comes from another process: bytes read as UTF-8 without trusting them.

#include <string>
#include <string_view>

namespace plataforma {

// The bytes as UTF-8 text; each invalid sequence (the longest prefix of a sequence that cannot
// be completed, or one stray byte) becomes U+FFFD.
std::string utf8_con_reemplazo(std::string_view bytes);

}  // namespace plataforma
