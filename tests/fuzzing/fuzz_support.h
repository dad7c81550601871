#pragma once
// Shared by the libFuzzer targets. A broken property prints what broke and aborts, so the
// fuzzer keeps the input as a crash (assert would vanish under NDEBUG).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define QV_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::qvfuzz::propertyBroken(#condition, __FILE__, __LINE__))

namespace qvfuzz {

[[noreturn]] inline void propertyBroken(const char* property, const char* file, int line) {
    std::fprintf(stderr, "property broken: %s (%s:%d)\n", property, file, line);
    std::abort();
}

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into exactly `count` fields (missing ones empty); the last
// field takes the rest, NULs included.
inline std::vector<std::string_view> fieldsOf(std::string_view input, size_t count) {
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        fields.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    fields.push_back(input);
    fields.resize(count);
    return fields;
}

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
inline bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace qvfuzz
