// yt_request.txt as the game (or anything that can write into the program folder) leaves it.
#include <cmath>
#include <string>

#include "request.h"
#include "tests/fuzzing/fuzz_support.h"
#include "text.h"

namespace {

bool hasControlByte(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool hasBlankAtAnEnd(std::string_view text) { return relay::trimBlanks(text) != text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = qvfuzz::bytesOf(data, size);
    const relay::Request request = relay::parseRequest(text);

    // Numbers reach ffmpeg's command line and yt_ready.txt with "%.3f": finite and in range.
    QV_FUZZ_CHECK(std::isfinite(request.start) && request.start >= 0.0);
    QV_FUZZ_CHECK(std::isfinite(request.duration) && request.duration >= 0.0);
    QV_FUZZ_CHECK(request.speed >= 0.5 && request.speed <= 3.0);

    QV_FUZZ_CHECK(request.link.find_first_of("\r\n") == std::string::npos);
    QV_FUZZ_CHECK(!hasBlankAtAnEnd(request.link));
    // A link that is run must not read as a tool option nor carry control bytes.
    if (request.localName.empty() && !request.link.empty() && !request.linkRefused) {
        QV_FUZZ_CHECK(request.link.front() != '-');
        QV_FUZZ_CHECK(!hasControlByte(request.link));
    }

    // Names handed over stay inside the program folder.
    if (!request.localName.empty()) {
        QV_FUZZ_CHECK(!request.localRefused);
        QV_FUZZ_CHECK(relay::isSafeFileName(request.localName, "yt_local."));
        QV_FUZZ_CHECK(request.localName.find_first_of("\\/:\"\r\n") == std::string::npos);
        QV_FUZZ_CHECK(!hasBlankAtAnEnd(request.localName));
    }
    if (!request.cookieName.empty()) {
        QV_FUZZ_CHECK(relay::isSafeFileName(request.cookieName, "yt_cookies"));
        QV_FUZZ_CHECK(request.cookieName.find_first_of("\\/:\"\r\n") == std::string::npos);
    }

    // Every CR is dropped before lines are split, so CRs anywhere change nothing.
    std::string withoutCr;
    for (char c : text) {
        if (c != '\r') withoutCr.push_back(c);
    }
    const relay::Request again = relay::parseRequest(withoutCr);
    QV_FUZZ_CHECK(again.link == request.link && again.localName == request.localName &&
                  again.cookieName == request.cookieName && again.start == request.start &&
                  again.speed == request.speed && again.duration == request.duration &&
                  again.localRefused == request.localRefused && again.linkRefused == request.linkRefused);
    return 0;
}
