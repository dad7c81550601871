// The error output of yt-dlp and ffmpeg (yt_ytdlp_err.txt, yt_ffmpeg_err.txt), which
// becomes the one line of yt_error.txt that the game speaks; and the text helpers every
// control file goes through.
#include <cmath>
#include <string>

#include "control.h"
#include "resolve_output.h"
#include "tests/fuzzing/fuzz_support.h"
#include "text.h"

namespace {

constexpr size_t kErrorLineMaxBytes = 200;

void checkErrorFile(std::string_view text) {
    const std::string line = relay::toolErrorLineOf(text);
    QV_FUZZ_CHECK(line.size() <= kErrorLineMaxBytes);
    QV_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    // The cut at 200 bytes never leaves half a character for the game to speak.
    if (qvfuzz::isValidUtf8(text)) QV_FUZZ_CHECK(qvfuzz::isValidUtf8(line));

    for (bool gone : {false, true}) {
        const std::string message = relay::fetchErrorText(line, "", gone);
        QV_FUZZ_CHECK(!message.empty());
        QV_FUZZ_CHECK(message.find_first_of("\r\n") == std::string::npos);
        if (gone) QV_FUZZ_CHECK(relay::startsWith(message, "final: "));
        if (qvfuzz::isValidUtf8(text)) QV_FUZZ_CHECK(qvfuzz::isValidUtf8(message));
    }
    const std::string cleaned = relay::cleanErrorText(line);
    QV_FUZZ_CHECK(relay::trimBlanks(cleaned) == cleaned);
    QV_FUZZ_CHECK(cleaned.size() <= line.size());
    (void)relay::errorMeansGone(line);
}

void checkTextHelpers(std::string_view text) {
    const std::string trimmed = relay::trimBlanks(text);
    QV_FUZZ_CHECK(relay::trimBlanks(trimmed) == trimmed);
    QV_FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);

    // Lines hold no CR or LF, and joined again give the text without its CRs.
    std::string withoutCr;
    for (char c : text) {
        if (c != '\r') withoutCr.push_back(c);
    }
    std::string joined;
    for (const std::string& line : relay::splitLines(text)) {
        QV_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        joined += line + "\n";
    }
    if (!withoutCr.empty() && withoutCr.back() != '\n') joined.pop_back();
    QV_FUZZ_CHECK(joined == withoutCr);

    const double decimal = relay::readDecimal(text);
    QV_FUZZ_CHECK(std::isfinite(decimal));
    // A number printed the way the relay prints its reals reads back to within the print.
    const double reread = relay::readDecimal(relay::formatText("%.3f", decimal));
    QV_FUZZ_CHECK(std::fabs(reread - decimal) <= 0.0005 + std::fabs(decimal) * 1e-12);
    const int64_t integer = relay::readInteger(text);
    QV_FUZZ_CHECK(relay::readInteger(relay::formatText("%lld", static_cast<long long>(integer))) == integer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = qvfuzz::bytesOf(data, size);
    checkErrorFile(text);
    checkTextHelpers(text);
    return 0;
}
