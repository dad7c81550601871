// yt_cache.txt as any earlier run, another program or a damaged disk may have left it.
#include <string>
#include <vector>

#include "cache_format.h"
#include "tests/fuzzing/fuzz_support.h"
#include "text.h"

namespace {

constexpr int64_t kNow = 1'765'000'000;
constexpr int64_t kLongAgo = -1'000'000'000;  // before every expiry the cache stores (above 0)

std::vector<std::string_view> lfLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t lf;
    while ((lf = text.find('\n')) != std::string_view::npos) {
        lines.push_back(text.substr(0, lf));
        text.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file = qvfuzz::bytesOf(data, size);
    // The entry's own link, so that most inputs get past the link comparison.
    const std::string_view link = file.substr(0, file.find('\n'));
    const relay::CacheLookup lookup = relay::parseCacheEntry(file, link, kNow);
    if (lookup.verdict != relay::CacheVerdict::Hit) return 0;
    const relay::TrackInfo& track = lookup.track;
    QV_FUZZ_CHECK(!track.isLive && !track.plainSeek);
    QV_FUZZ_CHECK(track.url.size() >= 4 && relay::startsWith(track.url, "http"));

    // Written again, the entry keeps every text field byte for byte; the expiry comes
    // from the address and the duration is printed anew.
    const std::optional<std::string> stored = relay::formatCacheEntry(link, track);
    if (!stored) return 0;
    const std::vector<std::string_view> before = lfLines(file);
    const std::vector<std::string_view> after = lfLines(*stored);
    QV_FUZZ_CHECK(after.size() == 7);
    for (size_t line : {0, 3, 4, 5, 6}) QV_FUZZ_CHECK(after[line] == before[line]);

    // And that entry reads back as the same track, and writes as the same bytes.
    const relay::CacheLookup again = relay::parseCacheEntry(*stored, link, kLongAgo);
    QV_FUZZ_CHECK(again.verdict == relay::CacheVerdict::Hit);
    QV_FUZZ_CHECK(relay::formatCacheEntry(link, again.track) == stored);
    return 0;
}
