/*
 * Drives restartMonitor, the per-tick check that decides what to do once ffmpeg has stopped or
 * gone silent: end the stream, restart from the position reached, ask for a fresh address, or give
 * up. It also checks positionReached, which turns the bytes written into a source position. Each
 * test builds a ScriptedEnv and a StreamState from flowingState, calls restartMonitor once or in a
 * loop while moving the scripted clock itself, and compares the recorded events. State carries
 * between calls in StreamState.health, namely the drop times, the size last seen and the size a
 * run began at, and that is how repeated stops, stalls and spent addresses are told apart.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "restart.h"
#include "scripted_env.h"

namespace relay {
namespace {

using Events = std::vector<std::string>;
// The text handed to reportStreamLost whenever the monitor gives up.
constexpr const char* kLostMessage = "The stream broke off and could not be picked back up.";

// Builds a stream mid-play on a direct address; lastTick matches ScriptedEnv's starting tick, so
// no silence has built up before the first call.
StreamState flowingState(double duration, bool live = false, double speed = 1.0, double startOffset = 0) {
    StreamState state;
    state.speed = speed;
    state.currentLink = "https://youtu.be/abc";
    state.currentTrack.isLive = live;
    state.currentTrack.duration = duration;
    state.currentTrack.url = "https://m.test/a";
    state.startOffset = startOffset;
    state.health.lastTick = 5000;  // ScriptedEnv's clock
    return state;
}

// The cases imply 16,000 bytes per second of output. 160,000 bytes is 10 s, times speed 1.5 is 15
// s of source, plus offset 30 gives 45. A live stream ignores speed and gives 10 + 30 = 40, and
// 16,000 bytes at speed 0.5 gives 0.5.
TEST(PositionReached, SizeTimesSpeedPlusOffset) {
    struct {
        int64_t size;
        double speed;
        bool live;
        double offset;
        double position;
    } cases[] = {
        {160'000, 1.5, false, 30, 45},
        {160'000, 1.5, true, 30, 40},
        {0, 2.0, false, 12, 12},
        {16'000, 0.5, false, 0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        StreamState state = flowingState(0, c.live, c.speed, c.offset);
        EXPECT_DOUBLE_EQ(positionReached(c.size, state), c.position);
    }
}

// The three cases are a stream not yet ready, a stream already finished, and ffmpeg still running
// with no silence yet; none of them may log, restart or count a drop.
TEST(RestartMonitor, NothingToDoWhileIdleFinishedOrRunning) {
    struct {
        bool ready;
        bool finished;
        bool running;
    } cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
    for (const auto& c : cases) {
        ScriptedEnv env;
        env.ready = c.ready;
        env.finished = c.finished;
        env.ffmpegAlive = c.running;
        StreamState state = flowingState(100);
        restartMonitor(env, state);
        EXPECT_TRUE(env.events.empty());
        EXPECT_TRUE(state.health.dropsMs.empty());
    }
}

// At 99 s of a 100 s track the stream is finished however ffmpeg ended. A code 0 exit with no
// error text also finishes it when the duration is unknown or 10 s away. Error text, a failed exit
// code, or an end 600 s early restarts from the position reached. An unknown duration or a live
// stream restarts from 0 with no seek, and a live stream restarts even after a clean exit.
TEST(RestartMonitor, EndsOrResumesByThePositionReachedAndHowFfmpegEnded) {
    struct {
        const char* name;
        double duration;
        bool live;
        int64_t size;
        uint32_t exitCode;
        const char* error;
        // Every event recorded during the single call, in order; a log line is recorded as "log "
        // plus its text.
        Events events;
    } cases[] = {
        {"one second before the end, however it ended", 100, false, 99 * 16'000, 1, "ERROR: reset",
         {"log reached the end of the track", "finished"}},
        {"unknown duration, ended cleanly", 0, false, 16'000, 0, "", {"log reached the end of the track", "finished"}},
        {"ended cleanly 10 s before the stated end", 100, false, 90 * 16'000, 0, "",
         {"log reached the end of the track", "finished"}},
        {"unknown duration, dropped: resumes without a seek", 0, false, 16'000, 0, "ERROR: reset",
         {"log ffmpeg stopped early: ERROR: reset, picking it back up", "direct https://m.test/a from 0.000 resume"}},
        {"ten minutes early, code 0 with a reason", 900, false, 300 * 16'000, 0, "ERROR: reset",
         {"log ffmpeg stopped early: ERROR: reset, picking it back up", "direct https://m.test/a from 300.000 resume"}},
        {"ten minutes early, failed", 900, false, 300 * 16'000, 1, "",
         {"log ffmpeg stopped early, picking it back up", "direct https://m.test/a from 300.000 resume"}},
        {"live broadcast that ended quietly: only a fresh resolution says it is over", 0, true, 16'000, 0, "",
         {"log ffmpeg stopped early, picking it back up", "direct https://m.test/a from 0.000 resume"}},
        {"live broadcast", 0, true, 16'000, 1, "ERROR: reset",
         {"log ffmpeg stopped early: ERROR: reset, picking it back up", "direct https://m.test/a from 0.000 resume"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnv env;
        env.size = c.size;
        env.ffmpegExitCode = c.exitCode;
        env.ffmpegError = c.error;
        StreamState state = flowingState(c.duration, c.live);
        restartMonitor(env, state);
        EXPECT_EQ(env.events, c.events);
    }
}

// Both scripted restarts refuse to start, so the stop never gets past the restart step; the second
// call uses up the second false, and dropsMs must stay at one.
TEST(RestartMonitor, EachExitIsJudgedOnce) {
    ScriptedEnv env;
    env.size = 16'000;
    env.directStarts = {false, false};
    StreamState state = flowingState(600);
    restartMonitor(env, state);
    ASSERT_EQ(state.health.dropsMs.size(), 1u);
    // The restart did not start: later looks retry it without counting the drop again.
    env.tick += 500;
    restartMonitor(env, state);
    EXPECT_EQ(state.health.dropsMs.size(), 1u);
}

// ffmpeg stays running with the size stuck, so silence counts from lastTick 5000. The 40 looped
// calls reach 19.5 s, and the 41st, at 20 s, stops the children and in the same call takes the
// early-stop path, resuming from 1 s.
TEST(RestartMonitor, HungFfmpegIsEndedAfterTwentySilentSeconds) {
    ScriptedEnv env;
    env.size = 16'000;
    env.ffmpegAlive = true;
    StreamState state = flowingState(600);
    for (int i = 0; i < 40; ++i) {
        restartMonitor(env, state);
        env.tick += 500;
    }
    EXPECT_TRUE(env.events.empty()) << "19.5 s without a byte is still a live stream's gap";
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"log ffmpeg has written nothing for 20 seconds, ending it", "stop",
                                  "log ffmpeg stopped early, picking it back up",
                                  "direct https://m.test/a from 1.000 resume"}));
}

// An empty address means the track plays through the downloader pipeline, whose end is marked
// finished with no restart and no log line.
TEST(RestartMonitor, DownloaderPipelineEndsQuietly) {
    ScriptedEnv env;
    StreamState state = flowingState(300);
    state.currentTrack.url.clear();
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"finished"}));
}

// After the restart run.startSize holds the size at that moment, 160,000, so the next stop can
// tell whether the new run brought any bytes.
TEST(RestartMonitor, ResumesAtTheSourcePositionAndSpeed) {
    ScriptedEnv env;
    env.size = 160'000;
    StreamState state = flowingState(600, false, 1.5, 30);
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"log ffmpeg stopped early, picking it back up", "direct https://m.test/a from 45.000 resume"}));
    EXPECT_EQ(state.health.dropsMs.size(), 1u);
    EXPECT_EQ(state.health.run.startSize, 160'000);
}

// Seven stops 8 s apart fit within 48 s: the first six restart, and the seventh logs, reports the
// loss and marks the stream finished.
TEST(RestartMonitor, SeventhStopInsideTheWindowEndsTheStream) {
    ScriptedEnv env;
    StreamState state = flowingState(6000);
    for (int stop = 1; stop <= 7; ++stop) {
        env.size += 16'000;  // new audio each time, so the address never looks spent
        env.tick += 8'000;
        restartMonitor(env, state);
    }
    EXPECT_EQ(Events(env.events.end() - 3, env.events.end()),
              (Events{"log ffmpeg keeps stopping, letting the stream end", std::string("lost ") + kLostMessage, "finished"}));
    EXPECT_EQ(std::count(env.events.begin(), env.events.end(), std::string("log ffmpeg stopped early, picking it back up")),
              6);
}

// Drops older than the window leave dropsMs. The seventh stop comes 60.5 s after the first, so the
// first has aged out and the count stays at six, and the eighth ages out the second in the same
// way.
TEST(RestartMonitor, WindowSlides) {
    ScriptedEnv env;
    StreamState state = flowingState(6000);
    // Six stops 10 s apart, then one more just past a minute after the first.
    for (uint32_t gap : {0u, 10'000u, 10'000u, 10'000u, 10'000u, 10'000u, 10'500u, 10'000u}) {
        env.size += 16'000;
        env.tick += gap;
        restartMonitor(env, state);
    }
    EXPECT_FALSE(env.finished);
    EXPECT_EQ(state.health.dropsMs.size(), 6u);
}

// The stored sizes equal the current one, so the last restart brought no bytes and the address
// counts as spent. Clients are asked in the order android, tv, ios and an empty client, each with
// a 45,000 ms limit, until one resolves; that address is cached and played from 32 s (512,000 /
// 16,000). If none resolves, the old address is tried again. For a live stream a fresh non-live
// answer means the broadcast is over, and Abandoned ends the look after the first ask.
TEST(RestartMonitor, SpentAddressIsWorkedOutAfresh) {
    TrackInfo fresh;
    fresh.url = "https://m.test/fresh?expire=99";
    fresh.duration = 600;
    TrackInfo freshLive = fresh;
    freshLive.isLive = true;
    struct {
        const char* name;
        bool live;
        std::deque<ResolveStep> resolves;
        // Only the final events are compared against this tail.
        Events tail;
    } cases[] = {
        {"second client renews", false, {{ResolveResult::Failed}, {ResolveResult::Resolved, fresh}},
         {"resolve https://youtu.be/abc android 45000", "resolve https://youtu.be/abc tv 45000",
          "cache store https://youtu.be/abc https://m.test/fresh?expire=99",
          "direct https://m.test/fresh?expire=99 from 32.000 resume"}},
        {"none renews", false, {},
         {"resolve https://youtu.be/abc ios 45000", "resolve https://youtu.be/abc  45000",
          "direct https://m.test/a from 32.000 resume"}},
        {"broadcast over", true, {{ResolveResult::Resolved, fresh}},
         {"resolve https://youtu.be/abc android 45000", "log the broadcast has finished", "finished"}},
        {"broadcast goes on", true, {{ResolveResult::Resolved, freshLive}},
         {"resolve https://youtu.be/abc android 45000", "direct https://m.test/fresh?expire=99 from 0.000 resume"}},
        {"stopped while asking", false, {{ResolveResult::Abandoned}},
         {"log the address looks spent, asking for a fresh one", "resolve https://youtu.be/abc android 45000"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnv env;
        env.resolves = c.resolves;
        env.size = 32 * 16'000;
        StreamState state = flowingState(c.live ? 0 : 600, c.live);
        // ffmpeg stopped again after a restart on the same address brought nothing.
        state.health.sizeSeen = env.size;
        state.health.run.startSize = env.size;
        restartMonitor(env, state);
        ASSERT_GE(env.events.size(), c.tail.size());
        // The cast turns the size_t count into a signed offset for the iterator arithmetic.
        EXPECT_EQ(Events(env.events.end() - static_cast<long>(c.tail.size()), env.events.end()), c.tail);
    }
}

// The watcher's view of a stream that is dead: every ffmpeg stops at once, every restart
// brings no new byte, and asking afresh fails (slowly or quickly) or gives an address
// that brings nothing either.
TEST(RestartMonitor, DeadStreamEndsAndTellsTheGame) {
    TrackInfo fresh;
    fresh.url = "https://m.test/fresh";
    fresh.duration = 6000;
    // mostResolves and mostMs are upper bounds on the resolve calls made and on the scripted time
    // from the first stop until the stream ends.
    struct {
        const char* name;
        bool local;
        uint32_t costPerClientMs;
        bool freshResolves;
        int mostResolves;
        uint32_t mostMs;
    } cases[] = {
        // No address can be worked out: the stall's time limit ends it.
        {"clients fail after 1 s each", false, 1'000, false, 100, 130'000},
        {"clients fail after 8 s each", false, 8'000, false, 20, 135'000},
        {"clients hang to their 45 s time-out", false, 45'000, false, 5, 170'000},
        // Fresh addresses that bring nothing: two of them end it at once.
        {"fresh address gives nothing either", false, 8'000, true, 2, 30'000},
        {"local file", true, 0, false, 0, 10'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnv env;
        StreamState state = flowingState(6000);
        // A plainSeek track is never sent for resolving, so that case ends within 10 s with no ask
        // at all.
        state.currentTrack.plainSeek = c.local;
        env.size = 64'000;  // what played before the first stop
        // The queue holds enough answers never to run dry, and each costs costPerClientMs of
        // scripted time, so slow clients use up the time the stall is allowed.
        for (int i = 0; i < 500; ++i) env.resolves.emplace_back(c.freshResolves ? ResolveResult::Resolved : ResolveResult::Failed, fresh, c.costPerClientMs);
        const uint32_t firstStop = env.tick;
        int ticks = 0;
        // Every tick sees ffmpeg ended again with the size fixed at 64,000, so no restart ever
        // brings audio; the 100,000-tick cap only keeps a monitor that never ends from looping
        // forever.
        for (; ticks < 100'000 && !env.finished; ++ticks) {
            restartMonitor(env, state);
            env.tick += 500;  // one watcher tick; ffmpeg has stopped again meanwhile
        }
        ASSERT_TRUE(env.finished);
        EXPECT_EQ(Events(env.events.end() - 3, env.events.end()),
                  (Events{"log restarting brings no more audio, letting the stream end",
                          std::string("lost ") + kLostMessage, "finished"}));
        // rfind from position 0 tests for the "resolve " prefix, so every ask to any client is
        // counted.
        const auto resolves = std::count_if(env.events.begin(), env.events.end(),
                                            [](const std::string& e) { return e.rfind("resolve ", 0) == 0; });
        EXPECT_LE(resolves, c.mostResolves);
        EXPECT_LT(env.tick - firstStop, c.mostMs) << "a dead stream must end within a few minutes";
    }
}

// A network drop: while it lasts every yt-dlp run fails after a while and every ffmpeg
// stops without a byte; afterwards yt-dlp works the link out and ffmpeg delivers again.
class DroppingNetwork : public ScriptedEnv {
public:
    // The scripted tick at which the network comes back.
    uint32_t dropEnd = 0;
    // Added to the clock before the network is checked, so a run that starts during the drop and
    // ends after it succeeds.
    uint32_t failAfterMs = 1'000;
    // Whether the last direct fetch began while the network was up; ffmpeg counts as running only
    // then.
    bool fetching = false;

    bool networkUp() const { return tick >= dropEnd; }
    ResolveResult resolveLink(std::string_view link, std::string_view client, uint32_t, TrackInfo& track) override {
        events.push_back(formatText("resolve %s", std::string(client).c_str()));
        tick += failAfterMs;
        if (!networkUp()) return ResolveResult::Failed;
        track = TrackInfo{};
        track.url = "https://m.test/fresh";
        track.duration = 6000;
        (void)link;
        return ResolveResult::Resolved;
    }
    // Starting always succeeds; whether the fetch delivers depends on the network at that moment.
    bool startDirectFetch(const TrackInfo& track, double start, bool resume) override {
        events.push_back(formatText("direct %s from %.3f%s", track.url.c_str(), start, resume ? " resume" : ""));
        fetching = networkUp();
        return true;
    }
    // Always reports exit code 1, and Ended for a fetch begun during the drop.
    FfmpegState ffmpegState(uint32_t& exitCode) override {
        exitCode = 1;
        return fetching ? FfmpegState::Running : FfmpegState::Ended;
    }
};

// With drops of 20 to 60 s and resolves failing after 1 or 3 s, the monitor must keep trying
// rather than give up, then resume from 10 s on the fresh address once the network is back.
TEST(RestartMonitor, NetworkDropIsRiddenOutAndTheStreamResumes) {
    struct {
        const char* name;
        uint32_t failAfterMs;
        uint32_t dropMs;
    } cases[] = {
        {"yt-dlp fails after 1 s, 20 s drop", 1'000, 20'000},
        {"yt-dlp fails after 3 s, 20 s drop", 3'000, 20'000},
        {"yt-dlp fails after 1 s, 30 s drop", 1'000, 30'000},
        {"yt-dlp fails after 3 s, 60 s drop", 3'000, 60'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DroppingNetwork env;
        env.failAfterMs = c.failAfterMs;
        env.size = 10 * 16'000;  // ffmpeg stopped 10 s in, when the network went
        env.dropEnd = env.tick + c.dropMs;
        StreamState state = flowingState(6000);
        // The loop stops after 2000 ticks, at a finished stream, or once a fetch is running after
        // the drop has ended.
        for (int ticks = 0; ticks < 2000 && !env.finished && !(env.fetching && env.tick > env.dropEnd); ++ticks) {
            restartMonitor(env, state);
            env.tick += 500;
        }
        EXPECT_FALSE(env.finished);
        ASSERT_TRUE(env.fetching);
        EXPECT_EQ(env.events.back(), "direct https://m.test/fresh from 10.000 resume") << "resumes where it broke off";
        EXPECT_EQ(std::count(env.events.begin(), env.events.end(), std::string("lost ") + kLostMessage), 0);
    }
}

TEST(RestartMonitor, NewAudioBetweenStopsKeepsTheStreamGoing) {
    ScriptedEnv env;
    StreamState state = flowingState(6000);
    env.size = 64'000;
    // Stops that alternate between bringing nothing and bringing audio, spread out so
    // that the window rule never counts six of them.
    for (int stop = 0; stop < 12; ++stop) {
        // Every odd-numbered stop brings one second of new audio, breaking up the run of restarts
        // that bring nothing.
        if (stop % 2 == 1) env.size += 16'000;
        env.tick += 50'000;
        // Each stop gets a fresh queue holding one failing resolve that costs 1 s, so any ask made
        // ends with the old address kept.
        env.resolves = {{ResolveResult::Failed, {}, 1'000}};
        restartMonitor(env, state);
    }
    EXPECT_FALSE(env.finished);
    // The last stop added audio, so it restarts on the old address from 160,000 bytes, which is 10
    // s.
    EXPECT_EQ(env.events.back(), "direct https://m.test/a from 10.000 resume");
}

// The unchanged sizes would mark the address as spent, but a plainSeek track restarts straight
// from 10 s with no resolve.
TEST(RestartMonitor, LocalFileIsNeverSentToYtdlp) {
    ScriptedEnv env;
    env.size = 10 * 16'000;
    StreamState state = flowingState(600);
    state.currentTrack.plainSeek = true;
    state.health.sizeSeen = env.size;
    state.health.run.startSize = env.size;
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"log ffmpeg stopped early, picking it back up", "direct https://m.test/a from 10.000 resume"}));
}

// A refused restart is logged but does not end the stream.
TEST(RestartMonitor, FailedRestartIsLogged) {
    ScriptedEnv env;
    env.size = 16'000;
    env.directStarts = {false};
    StreamState state = flowingState(600);
    restartMonitor(env, state);
    EXPECT_EQ(env.events.back(), "log could not restart ffmpeg");
    EXPECT_FALSE(env.finished);
}

}  // namespace
}  // namespace relay
