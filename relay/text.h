#pragma once
// Text helpers for control files and tool output. Bytes in, bytes out.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Drops every CR; each LF ends a line; a last line without LF counts when not empty.
std::vector<std::string> splitLines(std::string_view text);

// Removes spaces and tabs (only these) from both ends.
std::string trimBlanks(std::string_view text);

// Leading spaces/tabs skipped, optional sign, digits, optional fraction; reading stops
// at the first byte that does not fit; no digits give 0. No exponent, "inf" or "nan",
// so a request can never smuggle a non-finite value into a command line.
double readDecimal(std::string_view text);

// Leading spaces/tabs skipped, optional sign, digits; no digits give 0; saturates.
int64_t readInteger(std::string_view text);

std::string toLowerAscii(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

// The reason line of a tool's error output (its whole text given).
std::string toolErrorLineOf(std::string_view errorText);

// Strips yt-dlp's decorations so the game can speak the reason.
std::string cleanErrorText(std::string_view text);

// printf into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, va_list args);

}  // namespace relay
