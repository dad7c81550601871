/*
 * Byte-level helpers: splitting and trimming lines, reading numbers with no locale or exponent,
 * and cutting a tool's error output down to one short reason the game can speak. cutToBytes keeps
 * such cuts off the middle of a UTF-8 sequence.
 */
#include "text.h"

#include <cstdio>
#include <limits>

namespace relay {
namespace {

constexpr size_t kErrorLineMaxBytes = 200;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cutting at a byte count must not leave half of a UTF-8 sequence for the game to speak.
std::string cutToBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // Steps back over up to three continuation bytes to the sequence's lead byte, then cuts before
    // that lead if its sequence runs past maxBytes. For "aé" (61 C3 A9) at 2: text[1] is the lead
    // C3, which needs 2 bytes; 1 + 2 > 2, so end is 1 and "a" is kept.
    size_t lead = maxBytes;
    while (lead > 0 && maxBytes - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    size_t end = maxBytes;
    if (lead > 0) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (lead - 1 + need > maxBytes) end = lead - 1;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Empty lines between LFs are kept, but a trailing LF adds no empty line: "a\n\n" gives "a"
    // and "", while "a\n" gives only "a".
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::string trimBlanks(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

double readDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    double value = 0.0;
    bool anyDigit = false;
    while (i < text.size() && isDigit(text[i])) {
        value = value * 10.0 + (text[i++] - '0');
        anyDigit = true;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        double scale = 0.1;
        while (i < text.size() && isDigit(text[i])) {
            value += (text[i++] - '0') * scale;
            scale /= 10.0;
            anyDigit = true;
        }
    }
    // A bare sign or dot reads as 0, with no sign applied. "  -2.5x" reads 2, then .5, stops at x
    // and gives -2.5.
    if (!anyDigit) return 0.0;
    // Hundreds of digits could still overflow to infinity.
    if (value > 1e15) value = 1e15;
    return negative ? -value : value;
}

int64_t readInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    while (i < text.size() && isDigit(text[i])) {
        int digit = text[i++] - '0';
        // value > (kMax - digit) / 10 holds exactly when value * 10 + digit would pass kMax, so
        // the test itself never overflows. Once at kMax the value stays there, and a minus sign
        // then gives -kMax.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string toLowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string toolErrorLineOf(std::string_view errorText) {
    size_t at = errorText.find("ERROR");
    // With "ERROR" present, the reason is that word up to the end of its line, untrimmed;
    // otherwise it is the first line that is not blank. "x\nERROR: boom\r\n" gives "ERROR: boom".
    if (errorText.size() >= 5 && at != std::string_view::npos) {
        size_t end = errorText.find_first_of("\r\n", at);
        std::string_view line = errorText.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        return cutToBytes(line, kErrorLineMaxBytes);
    }
    for (const std::string& line : splitLines(errorText)) {
        std::string trimmed = trimBlanks(line);
        if (!trimmed.empty()) return cutToBytes(trimmed, kErrorLineMaxBytes);
    }
    return {};
}

// "ERROR: [site] abc123: Gone; please report this" loses "ERROR: ", then "[site] ", then the id
// "abc123: " (colon at 6, no space before it), then everything from "; please report", leaving
// "Gone".
std::string cleanErrorText(std::string_view input) {
    std::string text(input);
    if (startsWith(text, "ERROR: ")) text.erase(0, 7);
    size_t bracketEnd = text.find("] ");
    if (startsWith(text, "[") && bracketEnd != std::string::npos) {
        text.erase(0, bracketEnd + 2);
        // "[youtube] abc123: reason": the media id before the colon has no space in it.
        size_t colon = text.find(": ");
        if (colon != std::string::npos && colon <= 16 && text.substr(0, colon).find(' ') == std::string::npos) {
            text.erase(0, colon + 2);
        }
    }
    size_t report = text.find("; please report");
    if (text.size() >= 15 && report != std::string::npos) text.erase(report);
    return trimBlanks(text);
}

std::string formatTextV(const char* format, va_list args) {
    va_list copy;
    // The sizing pass consumes its own copy of the list, leaving args unread for the writing pass.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    // The length excludes the NUL that vsnprintf writes, so one byte more is given and then cut
    // off.
    std::string out(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = formatTextV(format, args);
    va_end(args);
    return out;
}

}  // namespace relay
