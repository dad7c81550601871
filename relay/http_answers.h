#pragma once
// The endpoint's three fixed answers, byte for byte.

#include <string_view>

namespace relay {

inline constexpr std::string_view kNoContentAnswer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kStreamAnswer =
    "ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name: YouTube Audio\r\nicy-br: 128\r\n\r\n";

}  // namespace relay
