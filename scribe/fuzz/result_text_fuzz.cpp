// The recogniser's segment texts on their way to the game: joined, cleaned up, Base64
// encoded and read back four characters per call as the game reads them. The input: the
// segment texts, separated by NULs (the recogniser hands over C strings).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "recording.h"
#include "result_text.h"
#include "scribe/tests/base64_decode.h"
#include "tests/fuzzing/fuzz_support.h"

namespace {

bool isCleanUpBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isSubsequence(std::string_view part, std::string_view whole) {
    size_t at = 0;
    for (char c : whole) {
        if (at < part.size() && part[at] == c) ++at;
    }
    return at == part.size();
}

void checkCleanUp(std::string_view joined, const std::string& cleaned) {
    QV_FUZZ_CHECK(scribe::cleanTranscript(cleaned) == cleaned);
    QV_FUZZ_CHECK(cleaned.find('[') == std::string::npos);
    QV_FUZZ_CHECK(isSubsequence(cleaned, joined));
    if (!cleaned.empty()) {
        QV_FUZZ_CHECK(!isCleanUpBlank(cleaned.front()) && !isCleanUpBlank(cleaned.back()));
    }
    if (cleaned.size() >= 2) {
        QV_FUZZ_CHECK(!(cleaned.front() == '(' && cleaned.back() == ')'));
        QV_FUZZ_CHECK(!(cleaned.front() == '*' && cleaned.back() == '*'));
    }
    // Only whole bracketed parts and blanks at the ends go, so the game never gets half
    // a character to speak.
    if (qvfuzz::isValidUtf8(joined)) QV_FUZZ_CHECK(qvfuzz::isValidUtf8(cleaned));
    // Text without brackets loses only its blanks at the ends, or all of it.
    if (joined.find_first_of("[]") == std::string_view::npos && !cleaned.empty()) {
        QV_FUZZ_CHECK(joined.find(cleaned) != std::string_view::npos);
        QV_FUZZ_CHECK(joined.find_first_not_of(" \t\r\n") == joined.find(cleaned));
    }
}

void checkResultText(std::string_view payload) {
    const std::string encoded = scribe::base64Encode(payload);
    QV_FUZZ_CHECK(encoded.size() == (payload.size() + 2) / 3 * 4);
    const size_t body = encoded.find('=');
    QV_FUZZ_CHECK(encoded.substr(0, body).find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string::npos);
    if (body != std::string::npos) {
        QV_FUZZ_CHECK(encoded.size() - body == (3 - payload.size() % 3) % 3);
        QV_FUZZ_CHECK(encoded.find_first_not_of('=', body) == std::string::npos);
    }

    // The game's reading: n characters, ceil(n/4) words, little-endian, first n bytes kept.
    const auto size = static_cast<int32_t>(encoded.size());
    std::string read;
    for (int32_t index = 0; index < (size + 3) / 4; ++index) {
        const auto word = static_cast<uint32_t>(scribe::resultWord(encoded, index));
        for (int shift = 0; shift < 32; shift += 8) read += static_cast<char>(word >> shift & 0xff);
    }
    QV_FUZZ_CHECK(read.find_first_not_of('\0', encoded.size()) == std::string::npos);
    read.resize(encoded.size());
    QV_FUZZ_CHECK(read == encoded);
    QV_FUZZ_CHECK(scribe_test::base64Decode(read) == payload);
    for (int32_t index : {-1, std::numeric_limits<int32_t>::min(), (size + 3) / 4, std::numeric_limits<int32_t>::max()}) {
        QV_FUZZ_CHECK(scribe::resultWord(encoded, index) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = qvfuzz::bytesOf(data, size);
    std::string joined;
    for (char c : input) {
        if (c != '\0') joined += c;
    }
    const std::string cleaned = scribe::cleanTranscript(joined);
    checkCleanUp(joined, cleaned);
    checkResultText(cleaned);
    checkResultText(input);
    return 0;
}
