#include <gtest/gtest.h>

#include <algorithm>

#include "restart.h"
#include "scripted_env.h"

namespace relay {
namespace {

using Events = std::vector<std::string>;

StreamState flowingState(double duration, bool live = false, double speed = 1.0, double startOffset = 0) {
    StreamState state;
    state.speed = speed;
    state.currentLink = "https://youtu.be/abc";
    state.currentTrack.isLive = live;
    state.currentTrack.duration = duration;
    state.currentTrack.url = "https://m.test/a";
    state.startOffset = startOffset;
    state.restartWindowStart = 5000;
    return state;
}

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
        EXPECT_EQ(state.restartCount, 0);
    }
}

TEST(RestartMonitor, EndsOrResumesByThePositionReached) {
    struct {
        const char* name;
        double duration;
        bool live;
        int64_t size;
        Events events;
    } cases[] = {
        {"one second before the end", 100, false, 99 * 16'000, {"log reached the end of the track", "finished"}},
        {"unknown duration", 0, false, 16'000, {"log reached the end of the track", "finished"}},
        {"ten minutes early", 900, false, 300 * 16'000,
         {"log ffmpeg stopped early: ERROR: reset, picking it back up", "direct https://m.test/a from 300.000 resume"}},
        {"live broadcast", 0, true, 16'000,
         {"log ffmpeg stopped early: ERROR: reset, picking it back up", "direct https://m.test/a from 0.000 resume"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnv env;
        env.size = c.size;
        env.ffmpegError = "ERROR: reset";
        StreamState state = flowingState(c.duration, c.live);
        restartMonitor(env, state);
        EXPECT_EQ(env.events, c.events);
    }
}

TEST(RestartMonitor, DownloaderPipelineEndsQuietly) {
    ScriptedEnv env;
    StreamState state = flowingState(300);
    state.currentTrack.url.clear();
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"finished"}));
}

TEST(RestartMonitor, ResumesAtTheSourcePositionAndSpeed) {
    ScriptedEnv env;
    env.size = 160'000;
    StreamState state = flowingState(600, false, 1.5, 30);
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"log ffmpeg stopped early, picking it back up", "direct https://m.test/a from 45.000 resume"}));
    EXPECT_EQ(state.restartCount, 1);
    EXPECT_EQ(state.sizeAtLastRestart, 160'000);
}

TEST(RestartMonitor, SeventhStopInsideTheWindowEndsTheStream) {
    ScriptedEnv env;
    StreamState state = flowingState(6000);
    for (int stop = 1; stop <= 7; ++stop) {
        env.size += 16'000;  // new audio each time, so the address never looks spent
        env.tick += 20'000;
        restartMonitor(env, state);
    }
    EXPECT_EQ(state.restartCount, 6);
    EXPECT_EQ(env.events.back(), "finished");
    EXPECT_EQ(env.events[env.events.size() - 2], "log ffmpeg keeps stopping, letting the stream end");
    EXPECT_EQ(std::count(env.events.begin(), env.events.end(), std::string("log ffmpeg stopped early, picking it back up")),
              6);
}

TEST(RestartMonitor, WindowReopensAfterThreeMinutes) {
    ScriptedEnv env;
    StreamState state = flowingState(6000);
    state.restartCount = 6;
    env.size = 16'000;
    env.tick = state.restartWindowStart + 180'001;
    restartMonitor(env, state);
    EXPECT_EQ(state.restartCount, 1);
    EXPECT_EQ(state.restartWindowStart, env.tick);
    EXPECT_FALSE(env.finished);
}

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
        state.restartCount = 1;
        state.sizeAtLastRestart = env.size;
        restartMonitor(env, state);
        ASSERT_GE(env.events.size(), c.tail.size());
        EXPECT_EQ(Events(env.events.end() - static_cast<long>(c.tail.size()), env.events.end()), c.tail);
    }
}

// The watcher's view of a stream whose address is spent: every ffmpeg stops at once,
// every restart brings no new byte, every fresh resolution fails slowly.
TEST(RestartMonitor, DeadStreamEndsAfterOneRoundOfAskingAfresh) {
    TrackInfo fresh;
    fresh.url = "https://m.test/fresh";
    fresh.duration = 6000;
    struct {
        const char* name;
        bool local;
        uint32_t costPerClientMs;
        bool freshResolves;
    } cases[] = {
        {"clients fail after 8 s each", false, 8'000, false},
        {"clients hang to their 45 s time-out", false, 45'000, false},
        {"fresh address gives nothing either", false, 8'000, true},
        {"local file", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnv env;
        StreamState state = flowingState(6000);
        state.currentTrack.plainSeek = c.local;
        env.size = 64'000;  // what played before the first stop
        for (int i = 0; i < 50; ++i) env.resolves.emplace_back(c.freshResolves ? ResolveResult::Resolved : ResolveResult::Failed, fresh, c.costPerClientMs);
        const uint32_t firstStop = env.tick;
        int ticks = 0;
        for (; ticks < 100'000 && !env.finished; ++ticks) {
            restartMonitor(env, state);
            env.tick += 500;  // one watcher tick; ffmpeg has stopped again meanwhile
        }
        ASSERT_TRUE(env.finished);
        EXPECT_EQ(env.events[env.events.size() - 2], "log restarting brings no more audio, letting the stream end");
        const auto resolves = std::count_if(env.events.begin(), env.events.end(),
                                            [](const std::string& e) { return e.rfind("resolve ", 0) == 0; });
        EXPECT_LE(resolves, c.local ? 0 : 5);
        EXPECT_LT(env.tick - firstStop, 4u * 60'000u) << "a dead stream must end within a few minutes";
    }
}

TEST(RestartMonitor, NewAudioBetweenStopsKeepsTheStreamGoing) {
    ScriptedEnv env;
    StreamState state = flowingState(6000);
    env.size = 64'000;
    // Stops that alternate between bringing nothing and bringing audio, spread out so
    // that the window rule never counts six of them.
    for (int stop = 0; stop < 12; ++stop) {
        if (stop % 2 == 1) env.size += 16'000;
        env.tick += 61'000;
        env.resolves = {{ResolveResult::Failed, {}, 1'000}};
        restartMonitor(env, state);
    }
    EXPECT_FALSE(env.finished);
    EXPECT_EQ(env.events.back(), "direct https://m.test/a from 10.000 resume");
}

TEST(RestartMonitor, LocalFileIsNeverSentToYtdlp) {
    ScriptedEnv env;
    env.size = 10 * 16'000;
    StreamState state = flowingState(600);
    state.currentTrack.plainSeek = true;
    state.restartCount = 2;
    state.sizeAtLastRestart = env.size;
    restartMonitor(env, state);
    EXPECT_EQ(env.events, (Events{"log ffmpeg stopped early, picking it back up", "direct https://m.test/a from 10.000 resume"}));
}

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
