#pragma once
// Plain records shared by the relay's logic and its Windows glue.

#include <cstdint>
#include <deque>
#include <string>

namespace relay {

// One playable source: what ffmpeg is pointed at and how.
struct TrackInfo {
    bool isLive = false;
    bool plainSeek = false;  // a local file: plain input seek, no reconnect options
    double duration = 0.0;   // seconds, 0 when unknown
    std::string formatId;
    std::string userAgent;
    std::string headers;     // "Name: value" lines joined by CR LF
    std::string url;         // empty for the yt-dlp downloader pipeline
};

// What a successful fetch tells the watcher for yt_ready.txt.
struct StreamStart {
    double start = 0.0;
    bool live = false;
    double duration = 0.0;
};

enum class FetchOutcome { Flowing = 0, Failed = 1, Abandoned = 2, Gone = 3 };

enum class ResolveResult { Resolved = 0, Failed = 1, Abandoned = 2 };

enum class AudioWait { Flowing = 0, Failed = 1, Abandoned = 2 };

enum class FfmpegState { None, Running, Ended };

// One ffmpeg run feeding the stream file, as the restart monitor knows it.
struct FeedRun {
    uint64_t startMs = 0;     // on the monitor's clock (StreamHealth::elapsedMs)
    int64_t startSize = 0;    // the stream file's size when it started
    bool fresh = false;       // on an address worked out afresh for it; a local file counts
    bool askedAfresh = false; // yt-dlp was asked for a fresh address first, whatever it said
    bool exitJudged = false;  // its end was judged, once
    bool started = true;      // false when ffmpeg could not be started for it
};

// What the restart monitor knows of the stream now playing. A stream is healthy while
// its file grows: the last growth answers both "is ffmpeg hung?" and "how long has the
// stream been silent?". A new stream starts a new record.
struct StreamHealth {
    uint32_t lastTick = 0;     // the clock's reading at the previous look
    uint64_t elapsedMs = 0;    // time watched, without the jumps of a clock or a sleeping machine
    int64_t sizeSeen = 0;      // the largest size seen
    int64_t grownTo = 0;       // the size at the last growth point
    uint64_t lastGrowthMs = 0;
    FeedRun run;
    std::deque<uint64_t> dropsMs;  // drops that followed new audio, inside the restart window
    int fruitlessFresh = 0;        // runs on fresh addresses that brought nothing since the last growth
};

// Fields used by the control watcher thread alone.
struct StreamState {
    double speed = 1.0;
    std::string cookiesPath;
    std::string readyText;  // yt_ready.txt of the stream being served
    std::string currentLink;
    TrackInfo currentTrack;
    double startOffset = 0.0;
    StreamHealth health;
};

}  // namespace relay
