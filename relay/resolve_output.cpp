/*
 * Reads the five lines a yt-dlp resolution run printed: the live flag, the duration, the format
 * id, a header JSON object and the media address. Fewer lines leave the status at TooShort, with
 * lineCount kept for the caller. A NUL in any of the five lines, or an address that does not begin
 * with "http", gives NotALink. errorMeansGone matches an error line against fixed phrases, and
 * shownClientName names a player client for the log.
 */
#include "resolve_output.h"

#include <vector>

#include "json.h"
#include "text.h"

namespace relay {
namespace {

constexpr int kPrintedLines = 5;

constexpr std::string_view kGonePatterns[] = {
    "Video unavailable", "This video is unavailable", "Private video",    "has been removed",
    "has been terminated", "is not a valid URL",      "Unsupported URL", "Incomplete YouTube ID",
};

}  // namespace

ResolveOutput parseResolveOutput(std::string_view printedText) {
    ResolveOutput result;
    std::vector<std::string> lines = splitLines(printedText);
    result.lineCount = static_cast<int>(lines.size());
    if (result.lineCount < kPrintedLines) return result;
    // yt-dlp prints no NUL (its JSON escapes control characters, an address holds none);
    // one in the header object or the address would cut ffmpeg's command line short.
    for (int i = 0; i < kPrintedLines; ++i) {
        if (lines[static_cast<size_t>(i)].find('\0') != std::string::npos) {
            result.status = ResolveOutputStatus::NotALink;
            return result;
        }
    }

    TrackInfo& track = result.track;
    // Only the exact text "True" counts as live; any other value means not live.
    track.isLive = trimBlanks(lines[0]) == "True";
    track.duration = readDecimal(trimBlanks(lines[1]));
    track.formatId = trimBlanks(lines[2]);
    const std::string& headerJson = lines[3];
    track.userAgent = jsonStringValue(headerJson, "User-Agent");
    for (std::string_view name : {"Referer", "Origin", "Cookie"}) {
        std::string value = jsonStringValue(headerJson, name);
        if (value.empty()) continue;
        // With Referer and Cookie present this gives "Referer: a\r\nCookie: b", with no CRLF at
        // the end.
        if (!track.headers.empty()) track.headers.append("\r\n");
        track.headers.append(name).append(": ").append(value);
    }
    track.url = trimBlanks(lines[4]);
    if (track.url.size() < 4 || !startsWith(track.url, "http")) {
        result.status = ResolveOutputStatus::NotALink;
        return result;
    }
    // Double quotes become single quotes, so the user agent never holds a double quote.
    for (char& c : track.userAgent) {
        if (c == '"') c = '\'';
    }
    result.status = ResolveOutputStatus::Ok;
    return result;
}

bool errorMeansGone(std::string_view errorLine) {
    // A plain substring match: any one phrase anywhere in the line is enough.
    for (std::string_view pattern : kGonePatterns) {
        if (contains(errorLine, pattern)) return true;
    }
    return false;
}

std::string shownClientName(std::string_view client) {
    // The empty name, which is the last entry of kPlayerClients, is shown as "(default)".
    return client.empty() ? std::string("(default)") : std::string(client);
}

}  // namespace relay
