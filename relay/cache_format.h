#pragma once
// yt_cache.txt: one worked-out media address with its expiry, seven LF-ended lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "track.h"

namespace relay {

enum class CacheVerdict { Hit, Miss, Expired };  // Expired: the caller deletes the file

struct CacheLookup {
    CacheVerdict verdict = CacheVerdict::Miss;
    TrackInfo track;
};

// An address with less than this much validity left is not worth starting.
constexpr int64_t kCacheMarginSeconds = 300;

CacheLookup parseCacheEntry(std::string_view fileText, std::string_view link, int64_t nowUnixSeconds);

// The file's new content, or nothing when the track must not be cached.
std::optional<std::string> formatCacheEntry(std::string_view link, const TrackInfo& track);

// The expiry carried by a media address ("expire=" or "/expire/"), 0 when none.
int64_t addressExpiry(std::string_view url);

}  // namespace relay
