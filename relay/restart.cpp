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
// A restart whose ffmpeg stopped again before one new byte is fruitless. The window
// rule alone cannot end a dead stream: when working the address out afresh is slow,
// the window runs out before the seventh stop. Two fruitless restarts in a row (the
// second one on a freshly worked-out address) end the stream, so a dead stream ends
// after at most one round of asking yt-dlp.
constexpr int kFruitlessRestartLimit = 2;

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

    const bool newAudio = size != state.sizeAtLastRestart;
    state.fruitlessRestarts = newAudio ? 0 : state.fruitlessRestarts + 1;
    if (state.fruitlessRestarts >= kFruitlessRestartLimit) {
        env.log("restarting brings no more audio, letting the stream end");
        env.setStreamFinished(true);
        return;
    }

    const uint32_t now = env.nowTick();
    if (now - state.restartWindowStart > kRestartWindowMs) {
        state.restartWindowStart = now;
        state.restartCount = 0;
    } else if (state.restartCount >= kRestartsPerWindow) {
        env.log("ffmpeg keeps stopping, letting the stream end");
        env.setStreamFinished(true);
        return;
    }

    ++state.restartCount;
    std::string reason = env.toolErrorLine("yt_ffmpeg_err.txt");
    env.log(formatText("ffmpeg stopped early%s%s, picking it back up", reason.empty() ? "" : ": ", reason.c_str()));

    // No byte since the previous restart (even one in an earlier window): the address has
    // probably expired. A local file has no address to renew, so yt-dlp is never asked
    // about one.
    if (state.fruitlessRestarts > 0 && !track.plainSeek) {
        env.log("the address looks spent, asking for a fresh one");
        TrackInfo fresh;
        bool renewed = false;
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
    if (!env.startDirectFetch(track, track.isLive ? 0.0 : position, true)) env.log("could not restart ffmpeg");
}

}  // namespace relay
