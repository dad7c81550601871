/*
 * Drives playLink and playLocalFile against ScriptedEnv, which replays queued resolve and wait
 * results and records every call as a text event, so each test can assert the exact order of
 * steps. For a video-site link the traced order is: a saved address if the cache holds one, then
 * yt-dlp resolution on the clients android, tv, web_safari, ios and the default, each followed by
 * a direct ffmpeg fetch, and last yt-dlp's own downloader through a pipeline. Plain web addresses
 * go to ffmpeg straight away, and anything else is handed to yt-dlp. One time budget caps every
 * resolution and wait.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cascade.h"
#include "scripted_env.h"

namespace relay {
namespace {

using Events = std::vector<std::string>;

// The mixed-case host shows that site detection lowercases the link, while the events still carry
// it unchanged.
const std::string kVideo = "https://www.YouTube.com/watch?v=abc";

// Stands in for a successful resolution. The format id never varies, since the cascade only acts
// on address, duration and liveness.
TrackInfo resolvedTrack(const std::string& url, double duration, bool live = false) {
    TrackInfo track;
    track.isLive = live;
    track.duration = duration;
    track.formatId = "140";
    track.url = url;
    return track;
}

TEST(VideoSiteLink, PlainSubstringOfTheLowerCaseLink) {
    struct {
        const char* link;
        bool video;
        bool web;
    } cases[] = {
        {"https://www.youtube.com/watch?v=a", true, true},
        {"HTTPS://YOUTU.BE/a", true, true},
        {"http://radio.test/stream.mp3", false, true},
        {"HtTp://radio.test/", false, true},
        {"file:///C:/Windows/win.ini", false, false},
        {"C:\\Windows\\win.ini", false, false},
        {"httpx://radio.test/", false, false},
        {"https:/radio.test", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(isVideoSiteLink(c.link), c.video);
        EXPECT_EQ(isWebAddress(c.link), c.web);
    }
}

TEST(PlayLink, PlainAddressPlaysWithoutYtdlp) {
    ScriptedEnv env;
    env.waits = {{AudioWait::Flowing}};
    StreamState state;
    // Stale health values show that starting a stream clears the health record and stamps lastTick
    // with the env's tick.
    state.health.dropsMs = {1, 2, 3, 4};
    state.health.sizeSeen = 999;
    FetchResult result = playLink(env, state, "http://radio.test/a.mp3", 90);
    EXPECT_EQ(result.outcome, FetchOutcome::Flowing);
    EXPECT_DOUBLE_EQ(result.start.start, 90);
    EXPECT_FALSE(result.start.live);
    EXPECT_DOUBLE_EQ(result.start.duration, 0);
    // A plain address waits up to 15 s with a 4096 threshold. The start of 90 is passed through
    // unchanged, and the duration stays 0 because an address carries none.
    EXPECT_EQ(env.events, (Events{"log trying the address straight away", "direct http://radio.test/a.mp3 from 90.000",
                                  "wait 15000 4096", "log audio flowing straight from the address"}));
    EXPECT_EQ(state.currentLink, "http://radio.test/a.mp3");
    EXPECT_EQ(state.currentTrack.formatId, "address");
    EXPECT_DOUBLE_EQ(state.startOffset, 90);
    EXPECT_TRUE(state.health.dropsMs.empty()) << "a new stream starts a new health record";
    EXPECT_EQ(state.health.sizeSeen, 0);
    EXPECT_EQ(state.health.lastTick, env.tick);
}

TEST(PlayLink, PlaylistAddressIsLiveFromTheEdge) {
    ScriptedEnv env;
    env.waits = {{AudioWait::Flowing}};
    StreamState state;
    // A path ending in .m3u8, matched in any case and before the query, is treated as live, so the
    // requested start of 90 becomes 0.
    FetchResult result = playLink(env, state, "https://tv.test/Live.M3U8?x", 90);
    EXPECT_EQ(result.outcome, FetchOutcome::Flowing);
    EXPECT_TRUE(result.start.live);
    EXPECT_DOUBLE_EQ(result.start.start, 0);
    EXPECT_TRUE(state.currentTrack.isLive);
}

TEST(PlayLink, OnlyWebAddressesReachFfmpegDirectly) {
    // file URLs, drive paths and concat: inputs must never reach a direct ffmpeg run. They go to
    // yt-dlp instead, which fails here because no resolves are queued.
    for (const char* link : {"file:///C:/Windows/win.ini", "C:\\Windows\\win.ini", "concat:a|b"}) {
        SCOPED_TRACE(link);
        ScriptedEnv env;
        StreamState state;
        FetchResult result = playLink(env, state, link, 0);
        EXPECT_EQ(result.outcome, FetchOutcome::Failed);
        for (const std::string& event : env.events) EXPECT_NE(event.rfind("direct", 0), 0u) << event;
        EXPECT_EQ(env.events.front(), "log the address gave no audio by itself, asking yt-dlp");
    }
}

TEST(PlayLink, SavedAddressUsedWithStartNearTheEndDropped) {
    ScriptedEnv env;
    env.hasCache = true;
    env.cachedTrack = resolvedTrack("https://m.test/a?expire=9", 201);
    env.waits = {{AudioWait::Flowing}};
    StreamState state;
    // The cached track is 201 s long and the start is 200, which counts as near the end, so the
    // fetch begins at 0. A saved address gets a 20 s wait.
    FetchResult result = playLink(env, state, kVideo, 200);
    EXPECT_EQ(result.outcome, FetchOutcome::Flowing);
    EXPECT_DOUBLE_EQ(result.start.start, 0);
    EXPECT_DOUBLE_EQ(result.start.duration, 201);
    EXPECT_EQ(env.events, (Events{"log this link was worked out a little while ago, going straight to it",
                                  "direct https://m.test/a?expire=9 from 0.000", "wait 20000 4096",
                                  "log audio flowing from the saved address"}));
}

TEST(PlayLink, SpentSavedAddressIsDeletedAndClientsAsked) {
    ScriptedEnv env;
    env.hasCache = true;
    env.cachedTrack = resolvedTrack("https://m.test/old", 300);
    env.waits = {{AudioWait::Failed}, {AudioWait::Flowing}};
    env.resolves = {{ResolveResult::Resolved, resolvedTrack("https://m.test/new?expire=5", 300)}};
    StreamState state;
    // The saved address fails its wait, so ffmpeg is stopped, the cache entry deleted and android
    // asked with a 45 s limit. The fresh address gets a 30 s wait and is stored only once audio
    // flows, while the start of 30 carries through.
    FetchResult result = playLink(env, state, kVideo, 30);
    EXPECT_EQ(result.outcome, FetchOutcome::Flowing);
    EXPECT_DOUBLE_EQ(result.start.start, 30);
    EXPECT_EQ(env.events,
              (Events{"log this link was worked out a little while ago, going straight to it",
                      "direct https://m.test/old from 30.000", "wait 20000 4096", "stop",
                      "log the saved address has stopped working, asking afresh", "cache delete",
                      "log attempt 1, working the link out with client android", "resolve " + kVideo + " android 45000",
                      "direct https://m.test/new?expire=5 from 30.000", "wait 30000 4096",
                      "cache store " + kVideo + " https://m.test/new?expire=5", "log audio flowing on client android"}));
}

TEST(PlayLink, GoneLinkStopsAfterTheFirstClient) {
    ScriptedEnv env;
    env.gone = true;
    StreamState state;
    // A gone verdict from the first client ends everything with Gone. No other client and no
    // fallback is tried.
    FetchResult result = playLink(env, state, kVideo, 0);
    EXPECT_EQ(result.outcome, FetchOutcome::Gone);
    EXPECT_EQ(env.events, (Events{"log attempt 1, working the link out with client android",
                                  "resolve " + kVideo + " android 45000",
                                  "log that link is gone for everybody, not asking any other client"}));
}

TEST(PlayLink, EveryClientFailingSkipsTheFallback) {
    ScriptedEnv env;
    StreamState state;
    // With nothing queued every resolve fails. The default client passes an empty name, hence two
    // spaces in its event, and with no client resolved the downloader fallback has nothing to use.
    FetchResult result = playLink(env, state, kVideo, 0);
    EXPECT_EQ(result.outcome, FetchOutcome::Failed);
    Events resolves;
    for (const std::string& event : env.events) {
        if (event.rfind("resolve", 0) == 0) resolves.push_back(event);
        EXPECT_NE(event.rfind("pipeline", 0), 0u);
    }
    EXPECT_EQ(resolves, (Events{"resolve " + kVideo + " android 45000", "resolve " + kVideo + " tv 45000",
                                "resolve " + kVideo + " web_safari 45000", "resolve " + kVideo + " ios 45000",
                                "resolve " + kVideo + "  45000"}));
    // Each attempt logs and then resolves, two events per attempt, so attempt 5's log lands at
    // index 8.
    EXPECT_EQ(env.events[8], "log attempt 5, working the link out with client (default)");
}

TEST(PlayLink, FallbackUsesTheFirstResolvedClientFromTheStart) {
    ScriptedEnv env;
    env.ffmpegError = "ERROR: 403";
    env.resolves = {{ResolveResult::Failed},
                    {ResolveResult::Resolved, resolvedTrack("https://m.test/tv", 600)},
                    {ResolveResult::Resolved, resolvedTrack("https://m.test/safari", 600)}};
    env.waits = {{AudioWait::Failed}, {AudioWait::Failed}, {AudioWait::Flowing}};
    StreamState state;
    // android fails to resolve, tv and web_safari resolve but their fetches fail with the ffmpeg
    // error logged, and ios and the default fail. The pipeline then uses tv, the first client that
    // resolved, and waits 45 s. It plays from 0 with no duration, and the current track's address
    // is cleared.
    FetchResult result = playLink(env, state, kVideo, 120);
    EXPECT_EQ(result.outcome, FetchOutcome::Flowing);
    EXPECT_DOUBLE_EQ(result.start.start, 0);
    EXPECT_DOUBLE_EQ(result.start.duration, 0);
    EXPECT_EQ(env.events.back(), "log audio flowing through yt-dlp's own downloader");
    EXPECT_EQ(env.events[env.events.size() - 2], "wait 45000 ytdlp 4096");
    EXPECT_EQ(env.events[env.events.size() - 3], "pipeline " + kVideo + " tv");
    EXPECT_NE(std::find(env.events.begin(), env.events.end(), "log the direct fetch on client tv gave no audio: ERROR: 403"),
              env.events.end());
    EXPECT_TRUE(state.currentTrack.url.empty());
    EXPECT_DOUBLE_EQ(state.startOffset, 0);
}

TEST(PlayLink, LiveFirstResolutionMeansNoFallback) {
    ScriptedEnv env;
    env.resolves = {{ResolveResult::Resolved, resolvedTrack("https://m.test/live", 0, true)}};
    StreamState state;
    // A live resolution fetches from 0 with a 192000 threshold. When that fails, the live first
    // result rules out the downloader fallback.
    FetchResult result = playLink(env, state, kVideo, 50);
    EXPECT_EQ(result.outcome, FetchOutcome::Failed);
    EXPECT_EQ(env.events[2], "direct https://m.test/live from 0.000");
    EXPECT_EQ(env.events[3], "wait 30000 192000");
    for (const std::string& event : env.events) EXPECT_NE(event.rfind("pipeline", 0), 0u);
}

TEST(PlayLink, BudgetLimitsAttemptsAndWaits) {
    ScriptedEnv env;
    // Each resolution fails after 48 s: the third attempt would begin with 4 s left.
    env.resolves = {{ResolveResult::Failed, {}, 48'000}, {ResolveResult::Failed, {}, 48'000}};
    StreamState state;
    // Two 48 s failures spend 96 s of a 100 s budget, so no third attempt starts.
    FetchResult result = playLink(env, state, kVideo, 0);
    EXPECT_EQ(result.outcome, FetchOutcome::Failed);
    EXPECT_EQ(env.events, (Events{"log attempt 1, working the link out with client android",
                                  "resolve " + kVideo + " android 45000",
                                  "log attempt 2, working the link out with client tv", "resolve " + kVideo + " tv 45000"}));

    ScriptedEnv late;
    late.resolves = {{ResolveResult::Failed, {}, 60'000},
                     {ResolveResult::Resolved, resolvedTrack("https://m.test/x", 100), 20'000}};
    late.waits = {{AudioWait::Failed, 5'000}};
    // The first resolve takes 60 s, so tv is given 40 s instead of 45. After it resolves in 20 s,
    // only 20 s are left, which caps the fetch wait below its usual 30 s. The fetch then fails
    // after 5 s. The same state object is reused, which is harmless since playLink resets it.
    playLink(late, state, kVideo, 0);
    EXPECT_NE(std::find(late.events.begin(), late.events.end(), "resolve " + kVideo + " tv 40000"), late.events.end());
    EXPECT_NE(std::find(late.events.begin(), late.events.end(), "wait 20000 4096"), late.events.end());
    // 15 s left after the failed fetch: too little for the fallback.
    EXPECT_EQ(std::count_if(late.events.begin(), late.events.end(),
                            [](const std::string& e) { return e.rfind("pipeline", 0) == 0; }),
              0);
}

TEST(PlayLink, StopDuringAnyWaitAbandons) {
    ScriptedEnv resolving;
    resolving.resolves = {{ResolveResult::Abandoned}};
    StreamState state;
    EXPECT_EQ(playLink(resolving, state, kVideo, 0).outcome, FetchOutcome::Abandoned);
    // An abandoned resolve returns at once, leaving only the log and the resolve events.
    EXPECT_EQ(resolving.events.size(), 2u);

    ScriptedEnv fetching;
    fetching.waits = {{AudioWait::Abandoned}};
    EXPECT_EQ(playLink(fetching, state, "http://radio.test/a", 0).outcome, FetchOutcome::Abandoned);
    // An abandoned wait still stops the ffmpeg run that was started.
    EXPECT_EQ(fetching.events.back(), "stop");
}

TEST(PlayLocalFile, StartsAtTheRequestedPlaceUnlessNearTheEnd) {
    struct {
        double start;
        double duration;
        AudioWait wait;
        FetchOutcome outcome;
        const char* direct;
    } cases[] = {
        {30, 100, AudioWait::Flowing, FetchOutcome::Flowing, "direct C:\\g\\yt_local.a.mp3 from 30.000"},
        {98, 100, AudioWait::Flowing, FetchOutcome::Flowing, "direct C:\\g\\yt_local.a.mp3 from 0.000"},
        {98, 0, AudioWait::Flowing, FetchOutcome::Flowing, "direct C:\\g\\yt_local.a.mp3 from 98.000"},
        {0, 0, AudioWait::Failed, FetchOutcome::Failed, "direct C:\\g\\yt_local.a.mp3 from 0.000"},
        {0, 0, AudioWait::Abandoned, FetchOutcome::Abandoned, "direct C:\\g\\yt_local.a.mp3 from 0.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direct);
        ScriptedEnv env;
        env.waits = {{c.wait}};
        StreamState state;
        // Only the short name is recorded as currentLink, while ffmpeg gets the full path. A start
        // of 98 in 100 s is near the end and drops to 0, 30 in 100 s is kept, and with duration 0
        // the length is unknown so 98 is kept. Every outcome other than flowing ends with a stop.
        FetchResult result = playLocalFile(env, state, "yt_local.a.mp3", "C:\\g\\yt_local.a.mp3", c.start, c.duration);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(env.events[0], c.direct);
        EXPECT_EQ(env.events[1], "wait 20000 4096");
        if (c.outcome == FetchOutcome::Flowing) {
            EXPECT_EQ(env.events.back(), "log audio flowing from the local file yt_local.a.mp3");
            // plainSeek marks the track for local-file input options when a later restart rebuilds
            // the command.
            EXPECT_TRUE(state.currentTrack.plainSeek);
            EXPECT_EQ(state.currentLink, "yt_local.a.mp3");
        } else {
            EXPECT_EQ(env.events.back(), "stop");
        }
    }
}

}  // namespace
}  // namespace relay
