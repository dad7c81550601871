#pragma once
// Results cross the export surface as Base64 text read four characters per call, so no
// pointer or string is ever handed to the game.

#include <cstdint>
#include <string>
#include <string_view>

namespace scribe {

// RFC 4648 standard alphabet with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);

// Characters index*4 .. index*4+3 packed little-endian; positions past the end and
// negative indices give zero bytes.
int32_t resultWord(std::string_view text, int32_t index);

}  // namespace scribe
