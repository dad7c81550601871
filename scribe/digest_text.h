#pragma once
// The model's SHA-256 digest as the game writes it on line 3 of the hand-off file: 64
// lowercase hexadecimal digits, most significant digit of each byte first.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribe {

inline constexpr size_t kDigestBytes = 32;
inline constexpr size_t kDigestTextBytes = 2 * kDigestBytes;

std::string digestText(const unsigned char (&digest)[kDigestBytes]);

// An exact byte comparison: upper-case digits, blanks or a different length never match.
bool digestMatches(std::string_view expected, const unsigned char (&digest)[kDigestBytes]);

}  // namespace scribe
