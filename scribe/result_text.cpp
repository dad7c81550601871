/*
 * Turns result bytes into Base64 text and hands that text out four characters at a time as
 * little-endian 32-bit words.
 */
#include "result_text.h"

namespace scribe {

std::string base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const uint32_t triple = uint32_t(uint8_t(bytes[at])) << 16 | uint32_t(uint8_t(bytes[at + 1])) << 8 |
                                uint32_t(uint8_t(bytes[at + 2]));
        out += kAlphabet[triple >> 18 & 63];
        out += kAlphabet[triple >> 12 & 63];
        out += kAlphabet[triple >> 6 & 63];
        out += kAlphabet[triple & 63];
    }
    // One or two bytes may remain. One byte gives two characters and "==", two bytes give three
    // characters and "=". Example: "M" gives "TQ==".
    const size_t left = bytes.size() - at;
    if (left > 0) {
        uint32_t triple = uint32_t(uint8_t(bytes[at])) << 16;
        if (left == 2) triple |= uint32_t(uint8_t(bytes[at + 1])) << 8;
        out += kAlphabet[triple >> 18 & 63];
        out += kAlphabet[triple >> 12 & 63];
        out += left == 2 ? kAlphabet[triple >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

int32_t resultWord(std::string_view text, int32_t index) {
    if (index < 0) return 0;
    uint32_t word = 0;
    // The index is widened before multiplying, so a large index cannot overflow. Example: for the
    // text "abcdef", index 1 packs 'e' and 'f' with two zero bytes, giving 0x00006665.
    const uint64_t first = uint64_t(index) * 4;
    for (unsigned byte = 0; byte < 4; ++byte) {
        const uint64_t position = first + byte;
        if (position < text.size()) word |= uint32_t(uint8_t(text[position])) << (8 * byte);
    }
    return static_cast<int32_t>(word);
}

}  // namespace scribe
