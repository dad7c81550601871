/*
 * Turns a link into flowing audio by trying four ways in turn: the address itself, a recently
 * cached address, yt-dlp resolving with each player client followed by a direct ffmpeg fetch, and
 * finally yt-dlp's own downloader piped into ffmpeg. All steps after the first share one 100 s
 * budget that starts when playLink is entered. Every tool start, wait and stop goes through
 * FetchEnv. An Abandoned wait returns at once from any step. On success, commitStream records the
 * link, track and start in StreamState and resets its health record. playLocalFile uses the same
 * direct fetch for a file.
 */
#include "cascade.h"

#include <algorithm>

#include "resolve_output.h"
#include "text.h"

namespace relay {
namespace {

constexpr uint32_t kLinkBudgetMs = 100'000;
// A client is not tried at all with less than 5 s of the budget left.
constexpr uint32_t kLeastBudgetForClientMs = 5'000;
constexpr uint32_t kResolveTimeoutCapMs = 45'000;
constexpr uint32_t kClientAudioWaitCapMs = 30'000;
constexpr uint32_t kAddressAudioWaitMs = 15'000;
constexpr uint32_t kSavedAudioWaitMs = 20'000;
constexpr uint32_t kFallbackLeastBudgetMs = 15'000;
constexpr uint32_t kFallbackAudioWaitCapMs = 45'000;
// Bytes of audio that must arrive before a fetch counts as flowing.
constexpr int64_t kAudioFlowingBytes = 4'096;
// 12 s of 128 kbit/s audio: a live edge that delivers this much is really moving.
constexpr int64_t kLiveAudioFlowingBytes = 192'000;
constexpr double kEndMarginSeconds = 3.0;

// For example, 30,000 ms elapsed leaves 70,000 ms, and 100,000 ms or more leaves 0.
uint32_t remainingBudget(FetchEnv& env, uint32_t startTick) {
    uint32_t elapsed = env.nowTick() - startTick;
    return elapsed >= kLinkBudgetMs ? 0 : kLinkBudgetMs - elapsed;
}

FetchResult flowing(double start, bool live, double duration) {
    return FetchResult{FetchOutcome::Flowing, StreamStart{start, live, duration}};
}

// A result that carries an outcome and a default StreamStart.
FetchResult outcome(FetchOutcome value) { return FetchResult{value, {}}; }

// NotStarted is kept apart from NoAudio, although every caller treats the two alike.
enum class DirectFetch { NotStarted, Flowing, NoAudio, Abandoned };

// Starts ffmpeg on the track and waits a fixed time for audio; anything short of audio
// flowing ends the tools again.
DirectFetch fetchDirectly(FetchEnv& env, const TrackInfo& track, double start, uint32_t waitMs) {
    if (!env.startDirectFetch(track, start, false)) return DirectFetch::NotStarted;
    AudioWait wait = env.waitForAudio(waitMs, false, kAudioFlowingBytes);
    if (wait == AudioWait::Flowing) return DirectFetch::Flowing;
    // The tools are stopped on NoAudio and on Abandoned alike, so nothing of a failed attempt
    // keeps running.
    env.stopChildren();
    return wait == AudioWait::Abandoned ? DirectFetch::Abandoned : DirectFetch::NoAudio;
}

}  // namespace

// This is a plain substring test, so a link merely containing "youtu.be" anywhere also counts as a
// video-site link.
bool isVideoSiteLink(std::string_view link) {
    std::string lower = toLowerAscii(link);
    return contains(lower, kVideoSiteHost) || contains(lower, kVideoSiteShortHost);
}

bool isWebAddress(std::string_view link) {
    std::string lower = toLowerAscii(link);
    return startsWith(lower, "http://") || startsWith(lower, "https://");
}

// With a duration of 200, a start of 198 exceeds 197 and becomes 0, while 197 stays. A duration of
// 0, meaning unknown, keeps any start.
double startWithin(double start, double duration) {
    return duration > 0 && start > duration - kEndMarginSeconds ? 0.0 : start;
}

void commitStream(FetchEnv& env, StreamState& state, std::string_view link, const TrackInfo& track, double start) {
    state.currentLink = std::string(link);
    state.currentTrack = track;
    state.startOffset = start;
    env.setStreamFinished(false);
    state.health = StreamHealth{};
    // The health record restarts its clock at the moment the stream is committed.
    state.health.lastTick = env.nowTick();
}

FetchResult playLocalFile(FetchEnv& env, StreamState& state, std::string_view name, std::string_view fileUrl,
                          double start, double duration) {
    TrackInfo track;
    // plainSeek makes the ffmpeg command seek with a plain -ss and allow only the file protocol.
    track.plainSeek = true;
    track.duration = duration;
    track.url = std::string(fileUrl);
    start = startWithin(start, duration);
    DirectFetch fetch = fetchDirectly(env, track, start, kSavedAudioWaitMs);
    // A fetch that would not start and one that gave no audio both end as Failed.
    if (fetch != DirectFetch::Flowing) {
        return outcome(fetch == DirectFetch::Abandoned ? FetchOutcome::Abandoned : FetchOutcome::Failed);
    }
    commitStream(env, state, name, track, start);
    env.log(formatText("audio flowing from the local file %s", std::string(name).c_str()));
    return flowing(start, false, duration);
}

FetchResult playLink(FetchEnv& env, StreamState& state, std::string_view link, double requestedStart) {
    const uint32_t startTick = env.nowTick();
    const std::string lower = toLowerAscii(link);

    // 1. The address itself, when it is a plain web address and not a video-site page.
    if (!isVideoSiteLink(link)) {
        // A link that is neither a web address nor a video-site link skips this and goes straight
        // to the cache and yt-dlp.
        if (isWebAddress(link)) {
            TrackInfo track;
            // ".m3u8" anywhere in the link marks it live, and a live address always starts at 0.
            track.isLive = contains(lower, ".m3u8");
            track.formatId = "address";
            track.url = std::string(link);
            double start = track.isLive ? 0.0 : requestedStart;
            env.log("trying the address straight away");
            DirectFetch fetch = fetchDirectly(env, track, start, kAddressAudioWaitMs);
            if (fetch == DirectFetch::Flowing) {
                commitStream(env, state, link, track, start);
                env.log("audio flowing straight from the address");
                // The duration is unknown here and is passed as 0.
                return flowing(start, track.isLive, 0.0);
            }
            // NotStarted and NoAudio fall through to the cache and then to yt-dlp.
            if (fetch == DirectFetch::Abandoned) return outcome(FetchOutcome::Abandoned);
        }
        env.log("the address gave no audio by itself, asking yt-dlp");
    }

    // 2. The address worked out for this link a little while ago.
    TrackInfo cached;
    if (env.cacheLookup(link, cached)) {
        // A cached track is never live, because formatCacheEntry refuses live tracks, so it is
        // reported with live set to false.
        double start = startWithin(requestedStart, cached.duration);
        env.log("this link was worked out a little while ago, going straight to it");
        DirectFetch fetch = fetchDirectly(env, cached, start, kSavedAudioWaitMs);
        if (fetch == DirectFetch::Flowing) {
            commitStream(env, state, link, cached, start);
            env.log("audio flowing from the saved address");
            return flowing(start, false, cached.duration);
        }
        if (fetch == DirectFetch::Abandoned) return outcome(FetchOutcome::Abandoned);
        env.log("the saved address has stopped working, asking afresh");
        // The stale entry is deleted so that the next request for this link does not try it again.
        env.cacheDelete();
    }

    // 3. yt-dlp with one player client after another, each followed by a direct fetch.
    bool anyResolved = false;
    bool firstResolvedLive = false;
    // The first client that resolved, and whether its track was live, decide whether the fallback
    // in step 4 may run.
    std::string firstResolvedClient;
    int attempt = 0;
    for (std::string_view client : kPlayerClients) {
        ++attempt;
        uint32_t remaining = remainingBudget(env, startTick);
        if (remaining < kLeastBudgetForClientMs) break;
        const std::string shown = shownClientName(client);
        env.log(formatText("attempt %d, working the link out with client %s", attempt, shown.c_str()));
        TrackInfo track;
        // For example, with 60 s left the resolve may take at most 45 s.
        ResolveResult resolved = env.resolveLink(link, client, std::min(remaining, kResolveTimeoutCapMs), track);
        if (resolved == ResolveResult::Abandoned) return outcome(FetchOutcome::Abandoned);
        if (resolved == ResolveResult::Failed) {
            // Only a failed resolve consults linkIsGone; a gone link stops every remaining client.
            if (env.linkIsGone()) {
                env.log("that link is gone for everybody, not asking any other client");
                return outcome(FetchOutcome::Gone);
            }
            continue;
        }
        if (!anyResolved) {
            anyResolved = true;
            firstResolvedClient = std::string(client);
            firstResolvedLive = track.isLive;
        }
        double start = track.isLive ? 0.0 : startWithin(requestedStart, track.duration);
        // When ffmpeg does not start, the loop moves to the next client without waiting.
        if (!env.startDirectFetch(track, start, false)) continue;
        uint32_t wait = std::min(remainingBudget(env, startTick), kClientAudioWaitCapMs);
        // A live edge must deliver 192,000 bytes before it counts as flowing, against 4,096 for
        // other tracks.
        AudioWait audio = env.waitForAudio(wait, false, track.isLive ? kLiveAudioFlowingBytes : kAudioFlowingBytes);
        if (audio == AudioWait::Flowing) {
            // Only an address that has actually produced audio is offered to the cache.
            env.cacheStore(link, track);
            commitStream(env, state, link, track, start);
            env.log(formatText("audio flowing on client %s", shown.c_str()));
            return flowing(start, track.isLive, track.duration);
        }
        // This attempt's tools are ended before the next client starts its own.
        env.stopChildren();
        if (audio == AudioWait::Abandoned) return outcome(FetchOutcome::Abandoned);
        env.log(formatText("the direct fetch on client %s gave no audio: %s", shown.c_str(),
                           env.toolErrorLine("yt_ffmpeg_err.txt").c_str()));
    }

    // 4. yt-dlp's own downloader piped into ffmpeg, from the beginning of the media.
    if (!anyResolved || firstResolvedLive) return outcome(FetchOutcome::Failed);
    // Exactly 15,000 ms left is not enough; more than that is required.
    if (remainingBudget(env, startTick) <= kFallbackLeastBudgetMs) return outcome(FetchOutcome::Failed);
    env.log("falling back to yt-dlp downloading it itself, from the start");
    if (!env.startDownloaderPipeline(link, firstResolvedClient)) return outcome(FetchOutcome::Failed);
    uint32_t wait = std::min(remainingBudget(env, startTick), kFallbackAudioWaitCapMs);
    AudioWait audio = env.waitForAudio(wait, true, kAudioFlowingBytes);
    if (audio != AudioWait::Flowing) {
        env.stopChildren();
        return outcome(audio == AudioWait::Abandoned ? FetchOutcome::Abandoned : FetchOutcome::Failed);
    }
    // The fallback always plays from 0 with an empty TrackInfo, whatever start was requested.
    commitStream(env, state, link, TrackInfo{}, 0.0);
    env.log("audio flowing through yt-dlp's own downloader");
    return flowing(0.0, false, 0.0);
}

}  // namespace relay
