#pragma once
// The Win32 side of fetching: yt-dlp and ffmpeg runs, the waiting loops, the cache file.

#include <cstdint>
#include <string_view>

#include "fetch_env.h"
#include "relay_state.h"

namespace relay {

enum class ExitWait { Ended, TimedOut, Abandoned };

class WinFetchEnv final : public FetchEnv {
public:
    explicit WinFetchEnv(RelayState& relay) : relay_(relay) {}

    uint32_t nowTick() override;
    void log(const std::string& message) override;
    ResolveResult resolveLink(std::string_view link, std::string_view client, uint32_t timeoutMs,
                              TrackInfo& track) override;
    bool linkIsGone() override;
    bool cacheLookup(std::string_view link, TrackInfo& track) override;
    void cacheStore(std::string_view link, const TrackInfo& track) override;
    void cacheDelete() override;
    bool startDirectFetch(const TrackInfo& track, double start, bool resume) override;
    bool startDownloaderPipeline(std::string_view link, std::string_view client) override;
    AudioWait waitForAudio(uint32_t timeoutMs, bool watchYtdlp, int64_t minBytes) override;
    void stopChildren() override;
    FfmpegState ffmpegState(uint32_t& exitCode) override;
    std::string toolErrorLine(std::string_view fileName) override;
    int64_t streamSize() override;
    bool streamReady() override;
    bool streamFinished() override;
    void setStreamFinished(bool finished) override;
    void reportStreamLost(const std::string& message) override;

    // True when the game asked to stop or quit or made a new request, or the relay is ending.
    bool abortRequested();
    // Tracks `run` as yt-dlp and waits for it; `exitCode` is set when it ended.
    ExitWait waitForExit(ToolRun run, uint32_t timeoutMs, DWORD& exitCode);
    // The cookie option for a yt-dlp run, copying the game's file afresh; empty without one.
    std::string cookiesOption();

private:
    RelayState& relay_;
};

}  // namespace relay
