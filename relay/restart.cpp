#include "restart.h"

#include <algorithm>
#include <string>

#include "resolve_output.h"
#include "text.h"

namespace relay {
namespace {

constexpr double kEndToleranceSeconds = 2.0;
// Growth is audio, a quarter of a second of it at least since the last growth point: an
// ffmpeg that writes a stray byte now and then (padding, a muxer's header on a dead
// input) leaves the player in silence and must count as silent.
constexpr int64_t kLeastGrowthBytes = 4'096;
// A stream whose ffmpeg keeps stopping though each run brings audio (a source that
// breaks off every second) ends at the seventh such stop inside a minute. The window
// slides: a network that fails for two seconds every half minute plays on.
constexpr uint64_t kRestartWindowMs = 60'000;
constexpr size_t kDropsPerWindow = 6;
// Well past a live stream's gap between segments: an ffmpeg this long without writing a
// byte is hung (a server that accepts and sends nothing) and is ended like a drop.
constexpr uint64_t kSilentFfmpegMs = 20'000;
// A stream this long without a new byte is given up, however the attempts went.
constexpr uint64_t kStallGiveUpMs = 120'000;
// Runs on addresses worked out afresh that still bring nothing: two mean the source is dead.
constexpr int kFruitlessFreshLimit = 2;
// Attempts that already asked yt-dlp afresh and brought nothing are spaced this far apart,
// so a yt-dlp that fails at once (no network) cannot burn through the attempts in seconds.
constexpr uint64_t kStalledRetryPauseMs = 5'000;
constexpr uint32_t kSpentResolveTimeoutMs = 45'000;
// Asking afresh with less of the stall's time left than this is not worth starting.
constexpr uint64_t kLeastResolveBudgetMs = 5'000;
// The longest the watcher can be away from the monitor (a 45 s resolution and its
// slack). A longer gap between two looks is a clock that jumped or a machine that
// slept, and counts as no time at all rather than as a stall.
constexpr uint32_t kLongestStepMs = 60'000;

// Advances the monitor's own clock and notes the stream file's growth.
void look(FetchEnv& env, StreamHealth& health) {
    const uint32_t now = env.nowTick();
    const uint32_t step = now - health.lastTick;
    health.lastTick = now;
    if (step <= kLongestStepMs) health.elapsedMs += step;
    // A size that cannot be read comes back as 0 and tells nothing; only growth counts.
    const int64_t size = env.streamSize();
    health.sizeSeen = std::max(health.sizeSeen, size);
    if (size - health.grownTo >= kLeastGrowthBytes) {
        health.grownTo = size;
        health.lastGrowthMs = health.elapsedMs;
        health.fruitlessFresh = 0;
    }
}

void giveUp(FetchEnv& env, const char* reason) {
    env.log(reason);
    env.reportStreamLost(std::string(kStreamLostMessage));
    env.setStreamFinished(true);
}

bool runBroughtAudio(const StreamHealth& health) { return health.grownTo > health.run.startSize; }

// Whether an ffmpeg that ended on its own finished the track. ffmpeg ends with code 0
// after a drop too, once its reconnects fail, but then it says why on standard error.
bool endedCleanly(FetchEnv& env, const StreamState& state, FfmpegState ffmpeg, uint32_t exitCode) {
    const TrackInfo& track = state.currentTrack;
    // A live broadcast whose segments stop coming ends as quietly as one that is over;
    // only a fresh resolution can tell that it has finished.
    if (track.isLive) return false;
    const bool knownLength = track.duration > 0;
    if (knownLength && positionReached(state.health.sizeSeen, state) >= track.duration - kEndToleranceSeconds) {
        return true;
    }
    if (!state.health.run.started || ffmpeg != FfmpegState::Ended || exitCode != 0) return false;
    if (env.toolErrorLine("yt_ffmpeg_err.txt").empty()) return true;
    // A resumed run that opened the input and found nothing more: the stated length ran
    // past the real end of the audio.
    return knownLength && !runBroughtAudio(state.health);
}

// Counts a drop; false when the stream was given up.
bool countDrop(FetchEnv& env, StreamHealth& health) {
    if (!runBroughtAudio(health)) {
        if (health.run.fresh) ++health.fruitlessFresh;
        return true;
    }
    health.dropsMs.push_back(health.elapsedMs);
    while (health.elapsedMs - health.dropsMs.front() > kRestartWindowMs) health.dropsMs.pop_front();
    if (health.dropsMs.size() > kDropsPerWindow) {
        giveUp(env, "ffmpeg keeps stopping, letting the stream end");
        return false;
    }
    return true;
}

// The feed is down after a drop: give up, wait for the next attempt, or restart.
void resume(FetchEnv& env, StreamState& state) {
    StreamHealth& health = state.health;
    TrackInfo& track = state.currentTrack;
    if (health.fruitlessFresh >= kFruitlessFreshLimit || health.elapsedMs - health.lastGrowthMs >= kStallGiveUpMs) {
        giveUp(env, "restarting brings no more audio, letting the stream end");
        return;
    }
    const bool brokeOffAudio = runBroughtAudio(health);
    if (!brokeOffAudio && (health.run.fresh || health.run.askedAfresh) &&
        health.elapsedMs - health.run.startMs < kStalledRetryPauseMs) {
        return;
    }

    std::string reason = env.toolErrorLine("yt_ffmpeg_err.txt");
    env.log(formatText("ffmpeg stopped early%s%s, picking it back up", reason.empty() ? "" : ": ", reason.c_str()));

    // A run on the same address that brought nothing: the address has probably expired.
    // A local file has no address to renew, so yt-dlp is never asked about one.
    bool askedAfresh = false;
    bool renewed = false;
    if (!brokeOffAudio && !track.plainSeek) {
        env.log("the address looks spent, asking for a fresh one");
        askedAfresh = true;
        for (std::string_view client : kPlayerClients) {
            const uint64_t stallLeft = kStallGiveUpMs - std::min(kStallGiveUpMs, health.elapsedMs - health.lastGrowthMs);
            if (stallLeft < kLeastResolveBudgetMs) break;
            TrackInfo candidate;
            ResolveResult result = env.resolveLink(
                state.currentLink, client,
                static_cast<uint32_t>(std::min<uint64_t>(kSpentResolveTimeoutMs, stallLeft)), candidate);
            look(env, health);
            if (result == ResolveResult::Abandoned) return;
            if (result != ResolveResult::Resolved) continue;
            renewed = true;
            if (track.isLive && !candidate.isLive) {
                env.log("the broadcast has finished");
                env.setStreamFinished(true);
                return;
            }
            track = candidate;
            if (!track.isLive) env.cacheStore(state.currentLink, track);
            break;
        }
    }

    // Without a known length the source may be a radio stream, where a seek would wait
    // through as much audio as already played; it resumes where the source now is.
    const bool seekable = !track.isLive && track.duration > 0;
    const double position = seekable ? positionReached(health.sizeSeen, state) : 0.0;
    health.run = FeedRun{health.elapsedMs, health.sizeSeen, renewed || track.plainSeek, askedAfresh, false, true};
    health.run.started = env.startDirectFetch(track, position, true);
    if (!health.run.started) env.log("could not restart ffmpeg");
}

}  // namespace

double positionReached(int64_t size, const StreamState& state) {
    double rate = state.currentTrack.isLive ? 1.0 : state.speed;
    return static_cast<double>(size) / kStreamBytesPerSecond * rate + state.startOffset;
}

void restartMonitor(FetchEnv& env, StreamState& state) {
    if (!env.streamReady() || env.streamFinished()) return;
    StreamHealth& health = state.health;
    look(env, health);
    const bool downloader = state.currentTrack.url.empty();

    uint32_t exitCode = 1;
    const FfmpegState ffmpeg = env.ffmpegState(exitCode);
    bool hung = false;
    if (ffmpeg == FfmpegState::Running) {
        // The downloader pipeline cannot be resumed; it only gets the stall's whole time.
        const uint64_t limit = downloader ? kStallGiveUpMs : kSilentFfmpegMs;
        if (health.elapsedMs - std::max(health.lastGrowthMs, health.run.startMs) < limit) return;
        env.log(formatText("ffmpeg has written nothing for %u seconds, ending it", static_cast<unsigned>(limit / 1000)));
        env.stopChildren();
        hung = true;
    }

    if (!health.run.exitJudged) {
        health.run.exitJudged = true;
        if (downloader) {
            // Its end is the stream's end; only a hang is a failure the game must hear of.
            if (hung) {
                giveUp(env, "restarting brings no more audio, letting the stream end");
            } else {
                env.setStreamFinished(true);
            }
            return;
        }
        if (!hung && endedCleanly(env, state, ffmpeg, exitCode)) {
            env.log("reached the end of the track");
            env.setStreamFinished(true);
            return;
        }
        if (!countDrop(env, health)) return;
    }
    resume(env, state);
}

}  // namespace relay
