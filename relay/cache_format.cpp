/*
 * Stores and reads a one-link cache of a worked-out media address as seven LF-ended lines: the
 * link, the expiry, the duration, the format id, the user agent, the headers and the address.
 * formatCacheEntry writes them in that order and takes the expiry from the address itself through
 * addressExpiry. parseCacheEntry reads the lines back by the same positions. The CR LF pairs
 * between headers are written as tabs and turned back into CR LF when read.
 */
#include "cache_format.h"

#include <vector>

#include "text.h"

namespace relay {
namespace {

constexpr size_t kCacheLines = 7;

// Replaces each occurrence of `from` from left to right, without overlaps; "a\r\nb\r\n" with
// "\r\n" to "\t" gives "a\tb\t".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool looksLikeAddress(std::string_view url) { return url.size() >= 4 && startsWith(url, "http"); }

}  // namespace

CacheLookup parseCacheEntry(std::string_view fileText, std::string_view link, int64_t nowUnixSeconds) {
    CacheLookup result;
    // Only LF ends a line here: a CR stays part of its line, an unended last piece is dropped.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
        size_t lf = fileText.find('\n', pos);
        if (lf == std::string_view::npos) break;
        lines.push_back(fileText.substr(pos, lf - pos));
        pos = lf + 1;
    }
    // Fewer than seven complete lines is a Miss; lines after the seventh are ignored.
    if (lines.size() < kCacheLines) return result;
    // An entry written for another link is a Miss, not Expired, so the caller keeps the file.
    if (lines[0] != link) return result;
    int64_t expiry = readInteger(lines[1]);
    // With now at 1000 and the 300 s margin, an expiry of 1299 is Expired and 1300 passes.
    if (expiry < nowUnixSeconds + kCacheMarginSeconds) {
        result.verdict = CacheVerdict::Expired;
        return result;
    }
    TrackInfo& track = result.track;
    track.duration = readDecimal(lines[2]);
    track.formatId = std::string(lines[3]);
    track.userAgent = std::string(lines[4]);
    track.headers = replaceAll(lines[5], "\t", "\r\n");
    track.url = std::string(lines[6]);
    // Otherwise the verdict stays Miss, even though the track fields are already filled.
    if (looksLikeAddress(track.url)) result.verdict = CacheVerdict::Hit;
    return result;
}

int64_t addressExpiry(std::string_view url) {
    size_t at = std::string_view::npos;
    size_t markerLength = 0;
    // "expire=" is looked for first; only when it is absent is "/expire/" tried. The integer is
    // read right after whichever marker is found, so "expire=5000" gives 5000.
    if (url.size() >= 7 && (at = url.find("expire=")) != std::string_view::npos) {
        markerLength = 7;
    } else if (url.size() >= 8 && (at = url.find("/expire/")) != std::string_view::npos) {
        markerLength = 8;
    } else {
        return 0;
    }
    int64_t expiry = readInteger(url.substr(at + markerLength));
    // A zero or negative reading counts as no expiry.
    return expiry > 0 ? expiry : 0;
}

std::optional<std::string> formatCacheEntry(std::string_view link, const TrackInfo& track) {
    if (track.isLive) return std::nullopt;
    int64_t expiry = addressExpiry(track.url);
    // Without an expiry, a later parse would have nothing to check the entry's age against, so the
    // entry is not written.
    if (expiry <= 0) return std::nullopt;
    // Every field is one line of the file; a stray LF would shift the fields below it.
    auto hasLineBreak = [](std::string_view s) { return s.find('\n') != std::string_view::npos; };
    // Tabs stand for the CR LF between headers, so a tab of the headers' own would come
    // back as a line break.
    if (track.headers.find('\t') != std::string::npos) return std::nullopt;
    std::string headers = replaceAll(track.headers, "\r\n", "\t");
    if (hasLineBreak(link) || hasLineBreak(track.formatId) || hasLineBreak(track.userAgent) || hasLineBreak(headers) ||
        hasLineBreak(track.url)) {
        return std::nullopt;
    }
    // The line order must match the indices parseCacheEntry reads. The last line also gets its LF,
    // because the parser drops an unended last piece.
    std::string out;
    out.append(link).push_back('\n');
    out.append(formatText("%lld\n", static_cast<long long>(expiry)));
    out.append(formatText("%.3f\n", track.duration));
    out.append(track.formatId).push_back('\n');
    out.append(track.userAgent).push_back('\n');
    out.append(headers).push_back('\n');
    out.append(track.url).push_back('\n');
    return out;
}

}  // namespace relay
