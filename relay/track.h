#pragma once
// Plain records shared by the relay's logic and its Windows glue.

#include <cstdint>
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

// Fields used by the control watcher thread alone.
struct StreamState {
    double speed = 1.0;
    std::string cookiesPath;
    std::string readyText;  // yt_ready.txt of the stream being served
    std::string currentLink;
    TrackInfo currentTrack;
    double startOffset = 0.0;
    int restartCount = 0;
    uint32_t restartWindowStart = 0;
    int64_t sizeAtLastRestart = 0;
    // When the last restart began, and whether it went to an address worked out afresh
    // for it (a local file counts: there is nothing to renew).
    uint32_t lastRestartTick = 0;
    bool lastRestartFresh = false;
    bool lastRestartJudged = true;
    // Set while restarts bring no new byte: the tick of the last restart that followed
    // new audio, i.e. about when the audio stopped.
    bool stalled = false;
    uint32_t stallStart = 0;
    // Restarts in a row on a fresh address after which ffmpeg stopped without one new byte.
    int fruitlessRestarts = 0;
};

}  // namespace relay
