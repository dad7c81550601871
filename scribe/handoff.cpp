#include "handoff.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace scribe {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipBlanks(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) ++at;
    return at;
}

// Digits from `at`, or nothing on no digit or overflow past `limit`.
std::optional<uint64_t> digitsFrom(std::string_view text, size_t at, uint64_t limit) {
    if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
    uint64_t value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Checked before multiplying: value*10+digit fits exactly when value <= (limit-digit)/10.
        // With limit 2147483647 and value 214748364, digit 8 gives (2147483647-8)/10 = 214748363,
        // so it is refused, while digit 7 passes.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<uint64_t> parseUnsigned64(std::string_view text) {
    size_t at = skipBlanks(text);
    if (at < text.size() && text[at] == '+') ++at;
    return digitsFrom(text, at, std::numeric_limits<uint64_t>::max());
}

std::optional<int32_t> parseSigned32(std::string_view text) {
    size_t at = skipBlanks(text);
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // The minus side may reach 2^31 so that "-2147483648" parses, while "2147483648" does not.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    const auto magnitude = digitsFrom(text, at, limit);
    if (!magnitude) return std::nullopt;
    // Negation happens in 64 bits, so magnitude 2147483648 becomes INT32_MIN without overflowing a
    // 32-bit value.
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude)) : static_cast<int32_t>(*magnitude);
}

int32_t threadCountFor(int32_t requested, int logicalProcessors) {
    int32_t count = requested;
    // For example, 16 logical processors give 8, clamped to 4, and 2 processors give 1, raised to
    // 2.
    if (count < 1) count = std::clamp(logicalProcessors / 2, 2, 4);
    // A request of 20 becomes 8.
    return std::clamp(count, 1, 8);
}

Settings parseHandoff(std::optional<std::string_view> contents, int logicalProcessors) {
    std::vector<std::string_view> lines;
    if (contents) {
        std::string_view rest = *contents;
        while (lines.size() < 6 && !rest.empty()) {
            const size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    // Lines are numbered from 1. A line past the last one read gives nothing, so its field keeps
    // the default.
    const auto line = [&](size_t number) -> std::optional<std::string_view> {
        if (number <= lines.size()) return lines[number - 1];
        return std::nullopt;
    };

    Settings settings;
    if (auto text = line(1)) settings.modelPath = *text;
    // An unreadable or overflowing size becomes 0.
    if (auto text = line(2)) settings.modelSize = parseUnsigned64(*text).value_or(0);
    if (auto text = line(3)) settings.modelCheck = *text;
    // Anything other than exactly "en", including "EN" or "en " with a blank, becomes "auto".
    if (auto text = line(4)) settings.language = *text == "en" ? "en" : "auto";
    if (auto text = line(5)) settings.deviceName = *text;
    const int32_t requested = line(6) ? parseSigned32(*line(6)).value_or(0) : 0;
    settings.threads = threadCountFor(requested, logicalProcessors);
    return settings;
}

}  // namespace scribe
