#pragma once
// The relay keeps text as bytes (UTF-8 when the game writes UTF-8); Win32 takes UTF-16.

#include <string>
#include <string_view>

namespace relay {

// UTF-8 when the bytes are valid UTF-8, else the system's ANSI code page: a game that
// writes a request in its own code page still names the file it means.
std::wstring toWide(std::string_view text);

// One part of a request as UTF-8: kept when it is UTF-8 already, else read in the ANSI
// code page. Each part is converted on its own, so the command lines built from them
// and from the program folder are UTF-8 throughout.
std::string requestPartUtf8(std::string_view bytes);

}  // namespace relay
