#include "restart.h"

#include <string>

#include "resolve_output.h"
#include "text.h"

namespace relay {
namespace {

constexpr double kEndToleranceSeconds = 2.0;
constexpr uint32_t kRestartWindowMs = 180'000;
constexpr int kRestartsPerWindow = 6;
constexpr uint32_t kSpentResolveTimeoutMs = 45'000;
// While restarts bring nothing (the network dropped, the address expired) each attempt
// first asks yt-dlp afresh; when that fails at once, as it does with no network, an
// attempt every tick would burn through any count in seconds. Attempts are spaced
// instead, and the stall is judged by time and by what fresh addresses achieved.
constexpr uint32_t kStalledRetryPauseMs = 5'000;
// A drop of the network this long is ridden out; the stream resumes where it broke off.
constexpr uint32_t kStallGiveUpMs = 120'000;
// A restart on an address worked out afresh that still brings no byte is fruitless; two
// in a row mean the source itself is dead, however quickly yt-dlp answers.
constexpr int kFruitlessRestartLimit = 2;

void giveUp(FetchEnv& env, const char* reason) {
    env.log(reason);
    env.reportStreamLost(std::string(kStreamLostMessage));
    env.setStreamFinished(true);
}

}  // namespace

double positionReached(int64_t size, const StreamState& state) {
    double rate = state.currentTrack.isLive ? 1.0 : state.speed;
    return static_cast<double>(size) / kStreamBytesPerSecond * rate + state.startOffset;
}

void restartMonitor(FetchEnv& env, StreamState& state) {
    if (!env.streamReady() || env.streamFinished()) return;
    if (env.ffmpegRunning()) return;

    const int64_t size = env.streamSize();
    TrackInfo& track = state.currentTrack;
    if (track.url.empty()) {
        // The downloader pipeline cannot be resumed: its end is the stream's end.
        env.setStreamFinished(true);
        return;
    }
    const double position = positionReached(size, state);
    if (!track.isLive && (track.duration <= 0 || position >= track.duration - kEndToleranceSeconds)) {
        env.log("reached the end of the track");
        env.setStreamFinished(true);
        return;
    }

    const uint32_t now = env.nowTick();
    if (size != state.sizeAtLastRestart) {
        state.stalled = false;
        state.fruitlessRestarts = 0;
    } else if (!state.lastRestartJudged) {
        // Judged once per restart, however many ticks the pause between attempts lasts.
        state.lastRestartJudged = true;
        if (!state.stalled) {
            state.stalled = true;
            state.stallStart = state.lastRestartTick;
        }
        if (state.lastRestartFresh) ++state.fruitlessRestarts;
    }

    if (state.stalled) {
        if (state.fruitlessRestarts >= kFruitlessRestartLimit || now - state.stallStart > kStallGiveUpMs) {
            giveUp(env, "restarting brings no more audio, letting the stream end");
            return;
        }
        if (now - state.lastRestartTick < kStalledRetryPauseMs) return;
    } else if (now - state.restartWindowStart > kRestartWindowMs) {
        // The window counts stops that follow new audio: a stream that keeps breaking
        // off. Attempts during a stall have their own bounds above.
        state.restartWindowStart = now;
        state.restartCount = 0;
    } else if (state.restartCount >= kRestartsPerWindow) {
        giveUp(env, "ffmpeg keeps stopping, letting the stream end");
        return;
    }

    if (!state.stalled) ++state.restartCount;
    std::string reason = env.toolErrorLine("yt_ffmpeg_err.txt");
    env.log(formatText("ffmpeg stopped early%s%s, picking it back up", reason.empty() ? "" : ": ", reason.c_str()));

    // No byte since the previous restart (even one in an earlier window): the address has
    // probably expired. A local file has no address to renew, so yt-dlp is never asked
    // about one.
    bool renewed = false;
    if (state.stalled && !track.plainSeek) {
        env.log("the address looks spent, asking for a fresh one");
        TrackInfo fresh;
        for (std::string_view client : kPlayerClients) {
            TrackInfo candidate;
            ResolveResult result = env.resolveLink(state.currentLink, client, kSpentResolveTimeoutMs, candidate);
            if (result == ResolveResult::Abandoned) return;
            if (result == ResolveResult::Resolved) {
                fresh = candidate;
                renewed = true;
                break;
            }
        }
        if (renewed) {
            if (track.isLive && !fresh.isLive) {
                env.log("the broadcast has finished");
                env.setStreamFinished(true);
                return;
            }
            track = fresh;
            if (!track.isLive) env.cacheStore(state.currentLink, track);
        }
    }

    state.sizeAtLastRestart = size;
    state.lastRestartTick = env.nowTick();
    state.lastRestartFresh = renewed || track.plainSeek;
    state.lastRestartJudged = false;
    if (!env.startDirectFetch(track, track.isLive ? 0.0 : position, true)) env.log("could not restart ffmpeg");
}

}  // namespace relay
