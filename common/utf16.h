#pragma once
// UTF-8 and UTF-16 conversion through the platform, which is what every Win32 "W" call
// and every file name needs.

#include <string>
#include <string_view>

namespace qv {

// Invalid sequences become U+FFFD (the platform's rule); empty when the platform yields nothing.
std::wstring utf8ToUtf16(std::string_view utf8);

// Empty when the bytes are not valid UTF-8, so a caller can choose its own fallback.
std::wstring strictUtf8ToUtf16(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::wstring_view utf16);

}  // namespace qv
