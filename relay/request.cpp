#include "request.h"

#include "text.h"

namespace relay {
namespace {

constexpr double kSlowestSpeed = 0.5;
constexpr double kFastestSpeed = 3.0;

}  // namespace

bool isSafeFileName(std::string_view name, std::string_view requiredPrefix) {
    if (name.find_first_of("\\/:\"") != std::string_view::npos) return false;
    // No Windows file name holds a control byte; a NUL would also end the command line early.
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    return startsWith(name, requiredPrefix);
}

bool isPlayableLink(std::string_view link) {
    if (startsWith(link, "-")) return false;
    for (char c : link) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

Request parseRequest(std::string_view text, TextPartConverter toUtf8) {
    Request request;
    std::vector<std::string> lines = splitLines(text);
    if (lines.empty()) return request;
    // Notepad and many editors begin a UTF-8 file with a byte-order mark; it is no part of the
    // link. Taken off the first line once the CRs are gone, so a CR before it changes nothing.
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (startsWith(lines[0], kUtf8Bom)) lines[0].erase(0, kUtf8Bom.size());
    request.link = trimBlanks(lines[0]);
    std::string localName;
    std::string cookieName;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string line = trimBlanks(lines[i]);
        std::string_view rest = line;
        if (startsWith(line, "start=")) {
            request.start = readDecimal(rest.substr(6));
        } else if (startsWith(line, "speed=")) {
            request.speed = readDecimal(rest.substr(6));
        } else if (startsWith(line, "local=")) {
            localName = trimBlanks(rest.substr(6));
        } else if (startsWith(line, "duration=")) {
            request.duration = readDecimal(rest.substr(9));
        } else if (startsWith(line, "cookies=")) {
            cookieName = trimBlanks(rest.substr(8));
        }
    }
    if (toUtf8) {
        request.link = toUtf8(request.link);
        localName = toUtf8(localName);
        cookieName = toUtf8(cookieName);
    }
    if (request.speed < kSlowestSpeed || request.speed > kFastestSpeed) request.speed = 1.0;
    if (request.start < 0) request.start = 0.0;
    if (request.duration < 0) request.duration = 0.0;
    if (!localName.empty()) {
        if (isSafeFileName(localName, "yt_local.")) {
            request.localName = localName;
        } else {
            request.localRefused = true;
        }
    }
    if (!cookieName.empty() && isSafeFileName(cookieName, "yt_cookies")) request.cookieName = cookieName;
    if (request.localName.empty() && !request.link.empty() && !isPlayableLink(request.link)) request.linkRefused = true;
    return request;
}

}  // namespace relay
