#pragma once
// Turning a request into flowing audio: the cascade of ways to fetch a link, local
// files, and the record of what now feeds the stream file.

#include <string_view>

#include "fetch_env.h"
#include "track.h"

namespace relay {

struct FetchResult {
    FetchOutcome outcome = FetchOutcome::Failed;
    StreamStart start;
};

// The two host names that mark a video-site link (plain substring of the lower-case link).
inline constexpr std::string_view kVideoSiteHost = "youtube.com";
inline constexpr std::string_view kVideoSiteShortHost = "youtu.be";

bool isVideoSiteLink(std::string_view link);
// Only web addresses are handed to ffmpeg as they are; anything else (a path, file:,
// another protocol) must go through yt-dlp, which refuses what it cannot play.
bool isWebAddress(std::string_view link);

// A start within 3 s of a known end plays from the beginning instead.
double startWithin(double start, double duration);

FetchResult playLink(FetchEnv& env, StreamState& state, std::string_view link, double start);
FetchResult playLocalFile(FetchEnv& env, StreamState& state, std::string_view name, std::string_view fileUrl,
                          double start, double duration);
void commitStream(FetchEnv& env, StreamState& state, std::string_view link, const TrackInfo& track, double start);

}  // namespace relay
