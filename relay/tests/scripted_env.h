/*
 * Each FetchEnv override appends a formatted event string and, where it has a script, takes the
 * next step from the front of its queue. The clock moves only when a test changes tick or when a
 * consumed resolve or wait step adds its costMs, so the monitor's time rules see exactly the gaps
 * a test sets. The public fields are the script and state a test arranges before a call and reads
 * after it.
 */
#pragma once
// A FetchEnv that follows a script and records every call, so the cascade's and the
// restart monitor's decisions show up as a plain sequence of events.

#include <deque>
#include <string>
#include <vector>

#include "fetch_env.h"
#include "text.h"

namespace relay {

// One scripted resolve answer: its result, the track handed back, and the scripted time it takes.
struct ResolveStep {
    ResolveStep(ResolveResult r, TrackInfo t = {}, uint32_t cost = 1000) : result(r), track(std::move(t)), costMs(cost) {}
    ResolveResult result = ResolveResult::Failed;
    TrackInfo track;
    uint32_t costMs = 1000;
};

// One scripted waitForAudio answer and its cost in milliseconds.
struct WaitStep {
    WaitStep(AudioWait r, uint32_t cost = 1000) : result(r), costMs(cost) {}
    AudioWait result = AudioWait::Failed;
    uint32_t costMs = 1000;
};

class ScriptedEnv : public FetchEnv {
public:
    // Starts at 5000 to match the lastTick that the restart tests set.
    uint32_t tick = 5000;
    std::vector<std::string> events;

    // With an empty queue the resolve event is still recorded, but no time passes.
    std::deque<ResolveStep> resolves;  // an empty queue resolves nothing
    std::deque<WaitStep> waits;        // an empty queue waits with Failed
    std::deque<bool> directStarts;     // an empty queue starts
    bool pipelineStarts = true;
    bool gone = false;
    bool hasCache = false;
    TrackInfo cachedTrack;
    std::string ffmpegError;
    bool ready = true;
    bool finished = false;
    bool ffmpegAlive = false;
    // Read only while ffmpegAlive is false; the default of 1 makes a stop count as failed unless a
    // test sets 0.
    uint32_t ffmpegExitCode = 1;
    // What streamSize returns; the tests treat 16,000 bytes as one second of audio.
    int64_t size = 0;

    uint32_t nowTick() override { return tick; }
    void log(const std::string& message) override { events.push_back("log " + message); }
    ResolveResult resolveLink(std::string_view link, std::string_view client, uint32_t timeoutMs,
                              TrackInfo& track) override {
        // The track is first given a stray formatId, which a step's track then replaces; with an
        // empty queue the stray value stays in the returned track.
        track = TrackInfo{};
        track.formatId = "garbage-from-an-earlier-run";
        // Link, client and time limit are joined by single spaces, so an empty client shows as two
        // spaces in a row.
        events.push_back(formatText("resolve %s %s %u", std::string(link).c_str(), std::string(client).c_str(),
                                    static_cast<unsigned>(timeoutMs)));
        if (resolves.empty()) return ResolveResult::Failed;
        ResolveStep step = resolves.front();
        resolves.pop_front();
        tick += step.costMs;
        track = step.track;
        return step.result;
    }
    bool linkIsGone() override { return gone; }
    // Ignores the link: every lookup returns cachedTrack while hasCache is set.
    bool cacheLookup(std::string_view, TrackInfo& track) override {
        if (!hasCache) return false;
        track = cachedTrack;
        return true;
    }
    void cacheStore(std::string_view link, const TrackInfo& track) override {
        events.push_back("cache store " + std::string(link) + " " + track.url);
    }
    void cacheDelete() override { events.push_back("cache delete"); }
    bool startDirectFetch(const TrackInfo& track, double start, bool resume) override {
        events.push_back(formatText("direct %s from %.3f%s", track.url.c_str(), start, resume ? " resume" : ""));
        if (directStarts.empty()) return true;
        bool started = directStarts.front();
        directStarts.pop_front();
        return started;
    }
    bool startDownloaderPipeline(std::string_view link, std::string_view client) override {
        events.push_back("pipeline " + std::string(link) + " " + std::string(client));
        return pipelineStarts;
    }
    AudioWait waitForAudio(uint32_t timeoutMs, bool watchYtdlp, int64_t minBytes) override {
        events.push_back(formatText("wait %u%s %lld", static_cast<unsigned>(timeoutMs), watchYtdlp ? " ytdlp" : "",
                                    static_cast<long long>(minBytes)));
        if (waits.empty()) return AudioWait::Failed;
        WaitStep step = waits.front();
        waits.pop_front();
        tick += step.costMs;
        return step.result;
    }
    void stopChildren() override { events.push_back("stop"); }
    // exitCode is written only when the process is reported Ended.
    FfmpegState ffmpegState(uint32_t& exitCode) override {
        if (ffmpegAlive) return FfmpegState::Running;
        exitCode = ffmpegExitCode;
        return FfmpegState::Ended;
    }
    std::string toolErrorLine(std::string_view fileName) override {
        // Only the ffmpeg error file name returns ffmpegError; any other name gives an empty line.
        return fileName == "yt_ffmpeg_err.txt" ? ffmpegError : std::string();
    }
    int64_t streamSize() override { return size; }
    bool streamReady() override { return ready; }
    bool streamFinished() override { return finished; }
    // Only a true value is recorded, as "finished"; clearing the flag leaves no event.
    void setStreamFinished(bool value) override {
        if (value) events.push_back("finished");
        finished = value;
    }
    void reportStreamLost(const std::string& message) override { events.push_back("lost " + message); }
};

}  // namespace relay
