// What yt-dlp prints for a resolution run (yt_info.txt), its one-line header object, and
// the cache entry stored from the track it gives. The first input byte picks the check:
// even, the input is yt_info.txt; odd, the rest is three key/value pairs (NUL-separated)
// written as a JSON object the way yt-dlp writes one.
#include <cmath>
#include <string>

#include "cache_format.h"
#include "json.h"
#include "resolve_output.h"
#include "tests/fuzzing/fuzz_support.h"
#include "text.h"

namespace {

constexpr int64_t kLongAgo = -1'000'000'000;  // before every expiry the cache stores (above 0)

void checkTrack(const relay::TrackInfo& track) {
    QV_FUZZ_CHECK(track.url.size() >= 4 && relay::startsWith(track.url, "http"));
    QV_FUZZ_CHECK(relay::trimBlanks(track.url) == track.url);
    QV_FUZZ_CHECK(track.url.find_first_of("\r\n") == std::string::npos);
    QV_FUZZ_CHECK(std::isfinite(track.duration));
    // The user agent goes to ffmpeg in double quotes.
    QV_FUZZ_CHECK(track.userAgent.find_first_of("\"\r\n") == std::string::npos);
    // ffmpeg's header block: only the three chosen headers, one per CR LF line, in order.
    std::string_view rest = track.headers;
    const std::string_view names[] = {"Referer: ", "Origin: ", "Cookie: "};
    size_t next = 0;
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        QV_FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        while (next < 3 && !relay::startsWith(line, names[next])) ++next;
        QV_FUZZ_CHECK(next < 3);
        ++next;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
        QV_FUZZ_CHECK(!rest.empty());
    }
}

// What the cache keeps of a track it stores is what a later lookup gives back.
void checkCacheRoundTrip(const relay::TrackInfo& track) {
    const std::string link = "https://youtu.be/abc";
    const std::optional<std::string> stored = relay::formatCacheEntry(link, track);
    if (!stored) return;
    const relay::CacheLookup lookup = relay::parseCacheEntry(*stored, link, kLongAgo);
    QV_FUZZ_CHECK(lookup.verdict == relay::CacheVerdict::Hit);
    QV_FUZZ_CHECK(lookup.track.url == track.url);
    QV_FUZZ_CHECK(lookup.track.userAgent == track.userAgent);
    QV_FUZZ_CHECK(lookup.track.headers == track.headers);
    QV_FUZZ_CHECK(lookup.track.formatId == track.formatId);
    QV_FUZZ_CHECK(relay::formatCacheEntry(link, lookup.track) == stored);
}

// yt-dlp's JSON: quote and backslash escaped, control characters as \n, \r, \t or \u00XX.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            out += relay::formatText("\\u%04x", byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The value as the reader gives it back: line breaks and tabs as one space, other
// escaped control characters dropped.
std::string readBack(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            out += ' ';
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
        }
    }
    return out;
}

void checkJsonObject(std::string_view input) {
    const std::vector<std::string_view> fields = qvfuzz::fieldsOf(input, 6);
    std::string json = "{";
    for (size_t i = 0; i < 6; i += 2) {
        if (i > 0) json += ", ";
        json += jsonString(fields[i]) + ": " + jsonString(fields[i + 1]);
    }
    json += "}";
    for (size_t i = 0; i < 6; i += 2) {
        const std::string_view name = fields[i];
        // The reader looks names up as they are, so only names JSON leaves unescaped.
        if (jsonString(name).size() != name.size() + 2) continue;
        bool earlierKey = false;
        for (size_t k = 0; k < i; k += 2) earlierKey = earlierKey || fields[k] == name;
        if (earlierKey) continue;
        QV_FUZZ_CHECK(relay::jsonStringValue(json, name) == readBack(fields[i + 1]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = qvfuzz::bytesOf(data + 1, size - 1);
    if (data[0] % 2 == 1) {
        checkJsonObject(rest);
        return 0;
    }
    const relay::ResolveOutput output = relay::parseResolveOutput(rest);
    if (output.status != relay::ResolveOutputStatus::Ok) return 0;
    checkTrack(output.track);
    checkCacheRoundTrip(output.track);
    return 0;
}
