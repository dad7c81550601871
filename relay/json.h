#pragma once
// A small reader for yt-dlp's flat one-line JSON object of string values.

#include <string>
#include <string_view>

namespace relay {

// The string value of `name`, or the empty text when absent or unterminated.
std::string jsonStringValue(std::string_view json, std::string_view name);

}  // namespace relay
