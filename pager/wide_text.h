// UTF-8 to UTF-16 through the platform, which puts a replacement character for every
// invalid sequence.
#pragma once

#include <string>
#include <string_view>

namespace pager {

// The UTF-16 form of the bytes; empty when the platform yields nothing.
std::wstring utf8ToUtf16(std::string_view utf8);

}  // namespace pager
