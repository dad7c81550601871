#pragma once
// The seam between the fetch decisions (cascade, restart monitor) and the Windows side:
// processes, files, the clock and the log. Tests drive the decisions through a scripted
// implementation; the program implements it over Win32.

#include <cstdint>
#include <string>
#include <string_view>

#include "track.h"

namespace relay {

class FetchEnv {
public:
    virtual ~FetchEnv() = default;

    // 32-bit millisecond tick; differences of two readings measure time.
    virtual uint32_t nowTick() = 0;
    virtual void log(const std::string& message) = 0;

    virtual ResolveResult resolveLink(std::string_view link, std::string_view client, uint32_t timeoutMs,
                                      TrackInfo& track) = 0;
    virtual bool linkIsGone() = 0;
    virtual bool cacheLookup(std::string_view link, TrackInfo& track) = 0;
    virtual void cacheStore(std::string_view link, const TrackInfo& track) = 0;
    virtual void cacheDelete() = 0;

    virtual bool startDirectFetch(const TrackInfo& track, double start, bool resume) = 0;
    virtual bool startDownloaderPipeline(std::string_view link, std::string_view client) = 0;
    virtual AudioWait waitForAudio(uint32_t timeoutMs, bool watchYtdlp, int64_t minBytes) = 0;
    virtual void stopChildren() = 0;
    // The tracked ffmpeg process: none, still running, or ended with `exitCode`. A
    // process whose exit code cannot be read counts as ended with code 1.
    virtual FfmpegState ffmpegState(uint32_t& exitCode) = 0;

    // The reason line of a tool's error file, e.g. "yt_ffmpeg_err.txt".
    virtual std::string toolErrorLine(std::string_view fileName) = 0;
    virtual int64_t streamSize() = 0;

    virtual bool streamReady() = 0;
    virtual bool streamFinished() = 0;
    virtual void setStreamFinished(bool finished) = 0;
    // Tells the game that the stream it is playing was lost for good (yt_error.txt).
    virtual void reportStreamLost(const std::string& message) = 0;
};

}  // namespace relay
