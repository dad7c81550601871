/*
 * Turns the 32-byte digest into lowercase hex text and compares it byte for byte with the expected
 * string.
 */
#include "digest_text.h"

namespace scribe {

std::string digestText(const unsigned char (&digest)[kDigestBytes]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kDigestTextBytes);
    for (unsigned char byte : digest) {
        // High nibble first: byte 0xa5 gives "a5".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

bool digestMatches(std::string_view expected, const unsigned char (&digest)[kDigestBytes]) {
    return expected == digestText(digest);
}

}  // namespace scribe
