#pragma once
// The six-line hand-off file the game writes before each command that needs strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribe {

struct Settings {
    std::string modelPath;   // line 1
    uint64_t modelSize = 0;  // line 2
    std::string modelCheck;  // line 3: a digest for prepare/verify, the piece's path for append
    std::string language = "en";  // line 4: "en" or "auto"
    std::string deviceName;  // line 5
    int32_t threads = 0;     // line 6, 1..8 once parsed
};

// Unsigned decimal after optional leading blanks, digits up to the first non-digit;
// nothing when there is no digit or the number does not fit.
std::optional<uint64_t> parseUnsigned64(std::string_view text);
// The same with an optional sign, fitting in 32 bits.
std::optional<int32_t> parseSigned32(std::string_view text);

// The recognition thread count for a line-6 value: below 1 means half the logical
// processors, clamped to 2..4; the result is clamped to 1..8.
int32_t threadCountFor(int32_t requested, int logicalProcessors);

// `contents` is empty when the file is missing. A missing thread line counts as 0, so it
// too gets the automatic count rather than handing 0 threads to the recogniser.
Settings parseHandoff(std::optional<std::string_view> contents, int logicalProcessors);

}  // namespace scribe
