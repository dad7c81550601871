// The restart monitor driven through a model of the world it meets: a source with a real
// length and a stated one, a network that drops, addresses that expire, a server that
// goes quiet, a yt-dlp that hangs. Each world says what the player must hear.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "restart.h"
#include "scripted_env.h"

namespace relay {
namespace {

// A healthy step of 100 ms adds 16,000 × 100 / 1000 = 1,600 bytes and moves the play position by
// 0.1 s.
constexpr int64_t kBytesPerSecond = 16'000;
// play() calls restartMonitor once per tick, and the world moves in kStepMs steps in between, so
// one tick is five steps.
constexpr uint32_t kTickMs = 500;
constexpr uint32_t kStepMs = 100;

// What the world holds. Times are milliseconds after the stream became ready.
struct World {
    const char* name;
    double audioSeconds = 1e9;      // where the source's audio really ends
    double statedDuration = 0;      // what yt-dlp (or the game) said; 0 unknown
    bool live = false;
    bool endErrorLines = false;     // ffmpeg prints error lines at a clean end too
    std::function<bool(uint32_t)> networkDown = [](uint32_t) { return false; };
    uint32_t silentFrom = UINT32_MAX;  // the server stops sending and holds the connection
    uint32_t trickleEveryMs = 0;    // once silent, ffmpeg still writes a byte this often
    uint32_t addressExpires = UINT32_MAX;  // the first address answers 403 from then on
    bool ytdlpHangs = false;        // yt-dlp runs into its time-out for every client
    // play() stops calling the monitor once the tick reaches this, ten simulated minutes unless a
    // test sets it.
    uint32_t runFor = 600'000;
};

// The world as the monitor's environment sees it, stepped by the test.
class WorldEnv : public ScriptedEnv {
public:
    // Only a reference to the World is kept, so the World must outlive the env. The tick starts at
    // zero, the moment the stream became ready.
    explicit WorldEnv(const World& world) : world_(world) { tick = 0; }

    uint32_t now() const { return tick; }
    int resolveCount = 0;
    // Set only by steps that add real audio. Trickled bytes leave it alone, so a trickle still
    // counts as silence.
    uint32_t lastByteTick = 0;
    // The largest gap yet between a step's tick and lastByteTick, the longest a listener heard
    // nothing.
    uint32_t longestSilenceMs = 0;
    int ffmpegRuns = 0;

    // Rounds up to whole steps: advance(250) takes three steps and moves 300 ms.
    void advance(uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += kStepMs) step();
    }

    // Costs time like a real call. A hanging yt-dlp burns its whole time-out and fails. Otherwise
    // one second passes and the network is checked at the new tick. Each success hands out fresh1,
    // fresh2 and so on, never the first address, so a resolved run cannot meet its expiry.
    ResolveResult resolveLink(std::string_view, std::string_view client, uint32_t timeoutMs, TrackInfo& out) override {
        events.push_back("resolve " + std::string(client));
        ++resolveCount;
        out = TrackInfo{};
        if (world_.ytdlpHangs) {
            advance(timeoutMs);
            return ResolveResult::Failed;
        }
        advance(1'000);
        if (world_.networkDown(tick)) return ResolveResult::Failed;
        out.isLive = world_.live;
        out.duration = world_.statedDuration;
        out.url = "https://m.test/fresh" + std::to_string(resolveCount);
        return ResolveResult::Resolved;
    }
    // Replaces the run in progress and clears any hang, so a hang lasts only for the run it was
    // set on. A live run starts at position 0 whatever start is asked.
    bool startDirectFetch(const TrackInfo& track, double start, bool resume) override {
        events.push_back(formatText("direct %s from %.3f%s", track.url.c_str(), start, resume ? " resume" : ""));
        ++ffmpegRuns;
        run_ = Run{};
        hangingRun_ = false;
        run_.alive = true;
        run_.started = tick;
        run_.position = world_.live ? 0 : start;
        run_.url = track.url;
        return true;
    }
    // A run ended from outside reads as exit code 0, and its error text is left as it was.
    void stopChildren() override {
        events.push_back("stop");
        if (run_.alive) {
            run_.alive = false;
            run_.exitCode = 0;  // ended from outside
        }
    }
    // exitCode is written only once the run has ended.
    FfmpegState ffmpegState(uint32_t& exitCode) override {
        if (run_.alive) return FfmpegState::Running;
        exitCode = run_.exitCode;
        return FfmpegState::Ended;
    }
    std::string toolErrorLine(std::string_view) override { return run_.error; }

private:
    // downSince is the first step of the current drop that this run has seen, and UINT32_MAX while
    // the network is up.
    struct Run {
        bool alive = false;
        uint32_t started = 0;
        double position = 0;
        std::string url;
        uint32_t downSince = UINT32_MAX;
        uint32_t exitCode = 0;
        std::string error;
    };

    void exitRun(uint32_t code, std::string error) {
        run_.alive = false;
        run_.exitCode = code;
        run_.error = std::move(error);
    }

    // Only a live run is fed, but silence is measured on every step, so the gap between a run's
    // end and the next start counts as silence.
    void step() {
        tick += kStepMs;
        if (run_.alive) feed();
        longestSilenceMs = std::max(longestSilenceMs, tick - lastByteTick);
    }

    // Checks run in order, and the first that applies ends the step: an expired first address, a
    // network drop, a trickle byte, a silent server or a hung run, then the end of the audio. Only
    // after all of them comes a normal 1,600-byte step.
    void feed() {
        const uint32_t age = tick - run_.started;
        const bool expired = run_.url == "https://m.test/first" && tick >= world_.addressExpires;
        if (expired) {
            // A run on the expired address fails only once it is 300 ms old, so a run started on
            // it dies on its third step and is silent until then.
            if (age >= 300) exitRun(1, "HTTP error 403 Forbidden");
            return;
        }
        if (world_.networkDown(tick)) {
            if (run_.downSince == UINT32_MAX) run_.downSince = tick;
            // Refused at once when it starts without a network; a running one meets a reset
            // connection a moment into the drop.
            if (tick - run_.downSince >= (age < 1'000 ? 300u : 1'000u)) {
                // A run under 6 s old exits 1. An older one exits 0 yet leaves the reset text as
                // its error line, so exit code alone cannot tell a drop from an end.
                exitRun(age < 6'000 ? 1 : 0, "Connection reset by peer");
            }
            return;
        }
        // The network is back, so the next drop times itself afresh.
        run_.downSince = UINT32_MAX;
        // age % trickleEveryMs < kStepMs picks one step per period. With 5,000 ms, it is the step
        // whose age falls in the first 100 ms of each 5 s window.
        if (tick >= world_.silentFrom && world_.trickleEveryMs > 0 && age % world_.trickleEveryMs < kStepMs) {
            size += 1;  // a stray byte of a muxer's padding, not audio anyone hears
            return;
        }
        // A silent server and a hung run add nothing. Because this return comes before the
        // end-of-audio check, a hung run never ends by itself.
        if (tick >= world_.silentFrom || hangingRun_) return;
        // position is seconds of audio, so a run started from 290 reaches a 300 s end after about
        // 100 steps.
        if (!world_.live && run_.position >= world_.audioSeconds) {
            exitRun(0, world_.endErrorLines ? "[mp3 @ 0x55] Header missing" : "");
            return;
        }
        const int64_t bytes = kBytesPerSecond * kStepMs / 1000;
        size += bytes;
        run_.position += static_cast<double>(bytes) / kBytesPerSecond;
        lastByteTick = tick;
    }

protected:
    const World& world_;
    Run run_;

public:
    // hangRun makes the current run hold its connection and send nothing until the next
    // startDirectFetch clears it.
    bool ffmpegAlive() const { return run_.alive; }
    void hangRun() { hangingRun_ = true; }
    bool hangingRun_ = false;
};

// endedAt is the tick the loop stopped at, so a stream that never finished reports runFor or a
// little past it.
struct Heard {
    bool finished = false;
    bool lost = false;
    uint32_t endedAt = 0;  // when the stream finished or was lost
    uint32_t longestSilenceMs = 0;
    int resolves = 0;
    int ffmpegRuns = 0;
    bool hungEnded = false;
};

// Sets up state as if the first address had just been resolved and its run started at tick 0. It
// clears the events so the log holds only the monitor's own actions, then calls restartMonitor
// every 500 ms until the env reports finished or runFor passes.
Heard play(const World& world, std::vector<std::string>* log = nullptr) {
    WorldEnv env(world);
    StreamState state;
    state.currentLink = "https://youtu.be/abc";
    state.currentTrack.isLive = world.live;
    state.currentTrack.duration = world.statedDuration;
    state.currentTrack.url = "https://m.test/first";
    // The monitor's health clock starts at the tick the first run started.
    state.health.lastTick = env.tick;
    env.startDirectFetch(state.currentTrack, 0, false);
    env.events.clear();
    env.advance(kTickMs);
    Heard heard;
    while (env.tick < world.runFor && !env.finished) {
        restartMonitor(env, state);
        env.advance(kTickMs);
    }
    heard.finished = env.finished;
    // Any event starting with "lost " counts, since rfind(x, 0) == 0 is a prefix test.
    heard.lost = std::count_if(env.events.begin(), env.events.end(),
                               [](const std::string& e) { return e.rfind("lost ", 0) == 0; }) > 0;
    heard.endedAt = env.tick;
    heard.longestSilenceMs = env.longestSilenceMs;
    heard.resolves = env.resolveCount;
    heard.ffmpegRuns = env.ffmpegRuns;
    // An exact match against the monitor's line for a fetch that wrote nothing for 20 seconds.
    heard.hungEnded = std::count(env.events.begin(), env.events.end(),
                                 std::string("log ffmpeg has written nothing for 20 seconds, ending it")) > 0;
    if (log) *log = env.events;
    return heard;
}

// Attached to failing expectations so the event log shows what the monitor did.
std::string joined(const std::vector<std::string>& events) {
    std::string text;
    for (const std::string& event : events) text += event + "\n";
    return text;
}

// Each row states a length equal to or longer than the real 300 s. The stream must finish before
// 305 s and never call resolveLink, whether or not ffmpeg prints error lines at its end.
TEST(MonitorWorld, CleanEndsFinishWithoutAnError) {
    struct {
        const char* name;
        double statedOff;  // the stated length minus the real one
        bool errorLines;
    } cases[] = {
        {"stated length right", 0, false},       {"stated length right, error lines", 0, true},
        {"stated 2.5 s long", 2.5, false},       {"stated 2.5 s long, error lines", 2.5, true},
        {"stated 10 s long", 10, false},         {"stated 10 s long, error lines", 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world{c.name};
        world.audioSeconds = 300;
        world.statedDuration = 300 + c.statedOff;
        world.endErrorLines = c.errorLines;
        std::vector<std::string> log;
        Heard heard = play(world, &log);
        EXPECT_TRUE(heard.finished) << joined(log);
        EXPECT_FALSE(heard.lost) << joined(log);
        // Finished within a few seconds of the real end, never asking yt-dlp again.
        EXPECT_LT(heard.endedAt, 305'000u) << joined(log);
        EXPECT_EQ(heard.resolves, 0) << joined(log);
    }
}

// A live world whose audio never ends, with the network down from 30 s to 120 s. Every restart
// must start from 0. Keeping silence under 100 s against a 90 s outage leaves under 10 s to notice
// the return.
TEST(MonitorWorld, RadioRidesOutAnOutage) {
    World world{"radio, 90 s outage"};
    world.networkDown = [](uint32_t t) { return t >= 30'000 && t < 120'000; };
    world.runFor = 200'000;
    std::vector<std::string> log;
    Heard heard = play(world, &log);
    EXPECT_FALSE(heard.finished) << joined(log);
    EXPECT_LT(heard.longestSilenceMs, 100'000u) << "plays again soon after the network is back\n" << joined(log);
    for (const std::string& event : log) {
        if (event.rfind("direct", 0) == 0) {
            EXPECT_NE(event.find("from 0.000"), std::string::npos) << event;
        }
    }
}

// Two-second drops close every 25 s or 30 s window over a two-hour source. For 25,000 the network
// is down while t % 25,000 ≥ 23,000. No drop may finish the stream or cost 12 s of silence.
TEST(MonitorWorld, ShortDropsEveryHalfMinutePlayOn) {
    for (uint32_t spacing : {25'000u, 30'000u}) {
        SCOPED_TRACE(spacing);
        World world{"2 s drops"};
        world.audioSeconds = 7200;
        world.statedDuration = 7200;
        world.networkDown = [spacing](uint32_t t) { return t % spacing >= spacing - 2'000; };
        std::vector<std::string> log;
        Heard heard = play(world, &log);
        EXPECT_FALSE(heard.finished) << joined(log);
        EXPECT_LT(heard.longestSilenceMs, 12'000u) << joined(log);
    }
}

// feed checks expiry before the network, so from 60 s any run on the first address dies with 403.
// Playing on therefore needs at least one resolve.
TEST(MonitorWorld, ExpiredLiveAddressResumesWithinSeconds) {
    World world{"live address expires"};
    world.live = true;
    world.addressExpires = 60'000;
    // The expiry shows as a drop: the running fetch's next segment is refused.
    world.networkDown = [](uint32_t t) { return t >= 60'000 && t < 60'200; };
    world.runFor = 120'000;
    std::vector<std::string> log;
    Heard heard = play(world, &log);
    EXPECT_FALSE(heard.finished) << joined(log);
    EXPECT_LT(heard.longestSilenceMs, 9'000u) << joined(log);
    EXPECT_GE(heard.resolves, 1);
}

// Each row silences the server from silentFrom, with or without stray bytes. The hung fetch must
// be ended and the game told the stream is lost, all within 130 s of the silence.
TEST(MonitorWorld, SilentServerIsEndedAndGivenUpWithTheReason) {
    struct {
        const char* name;
        uint32_t silentFrom;
        uint32_t trickleEveryMs;
    } cases[] = {
        {"quiet from the start", 0, 0},
        {"quiet after 2 s", 2'000, 0},
        // A byte now and then is no audio: the player hears silence all the same.
        {"a byte every 19 s from the start", 0, 19'000},
        {"a byte every 19 s after 2 s", 2'000, 19'000},
        {"a byte every 5 s after 2 s", 2'000, 5'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world{c.name};
        world.audioSeconds = 600;
        world.statedDuration = 600;
        world.silentFrom = c.silentFrom;
        world.trickleEveryMs = c.trickleEveryMs;
        std::vector<std::string> log;
        Heard heard = play(world, &log);
        EXPECT_TRUE(heard.hungEnded) << joined(log);
        EXPECT_TRUE(heard.lost) << "the game must hear why the audio stopped\n" << joined(log);
        EXPECT_LE(heard.endedAt, c.silentFrom + 130'000) << joined(log);
    }
}

// From 10 s the network is gone and every resolveLink burns its full time-out. The give-up must
// still land within 135 s of the drop.
TEST(MonitorWorld, HangingYtdlpStillGivesUpInTime) {
    World world{"network gone, yt-dlp hangs"};
    world.audioSeconds = 600;
    world.statedDuration = 600;
    world.networkDown = [](uint32_t t) { return t >= 10'000; };
    world.ytdlpHangs = true;
    std::vector<std::string> log;
    Heard heard = play(world, &log);
    EXPECT_TRUE(heard.lost) << joined(log);
    EXPECT_LE(heard.endedAt, 10'000u + 135'000u) << joined(log);
}

// The world misbehaving at each seam the monitor uses, at its Nth use: a restart that
// cannot start, an ffmpeg that hangs, a size that cannot be read, a clock that jumps.
enum class Fault { StartFails, StartHangs, SizeUnreadable, ClockJumpsAhead, ClockJumpsBack, ResolveFails };

// Adds one fault at the nth call of one seam. faulted shows whether the scenario ever reached call
// n.
class FaultyWorld : public WorldEnv {
public:
    FaultyWorld(const World& world, Fault fault, int n) : WorldEnv(world), fault_(fault), n_(n) {}
    bool faulted = false;

    // offset_ is unsigned, so subtracting an hour wraps and tick + offset_ reads an hour back
    // modulo 2^32. The jump stays in every later reading, as after a sleep.
    uint32_t nowTick() override {
        if (hit(Fault::ClockJumpsAhead, clockCalls_)) offset_ += 3'600'000;
        if (hit(Fault::ClockJumpsBack, clockCalls_)) offset_ -= 3'600'000;
        return tick + offset_;
    }
    // An unreadable size shows as 0, not as an error.
    int64_t streamSize() override { return hit(Fault::SizeUnreadable, sizeCalls_) ? 0 : size; }
    // The count is taken before hit() raises it, so calls + 1 == n_ picks the same nth start for a
    // hang that hit() picks for a failure.
    bool startDirectFetch(const TrackInfo& track, double start, bool resume) override {
        int calls = startCalls_;
        if (hit(Fault::StartFails, startCalls_)) {
            events.push_back("direct failed");
            return false;
        }
        bool started = WorldEnv::startDirectFetch(track, start, resume);
        if (fault_ == Fault::StartHangs && calls + 1 == n_) hangRun();
        return started;
    }
    ResolveResult resolveLink(std::string_view link, std::string_view client, uint32_t timeoutMs,
                              TrackInfo& track) override {
        if (hit(Fault::ResolveFails, resolveCalls_)) return ResolveResult::Failed;
        return WorldEnv::resolveLink(link, client, timeoutMs, track);
    }

private:
    // Counts a call only when the world's fault is the one asked about, so the other seams'
    // counters stay at zero. It returns true on the nth counted call alone.
    bool hit(Fault which, int& calls) {
        if (fault_ != which) return false;
        if (++calls != n_) return false;
        faulted = true;
        return true;
    }
    Fault fault_;
    int n_;
    int clockCalls_ = 0, sizeCalls_ = 0, startCalls_ = 0, resolveCalls_ = 0;
    uint32_t offset_ = 0;
};

// For each fault, n runs 1, 2, 3 and on until a run never reaches use n. A finished stream must
// say why, and an unfinished one must not end the run over 30 s silent. A lost stream must leave
// ffmpeg stopped, and a clock jump must never lose the stream.
TEST(MonitorWorld, EverySeamFailingAtItsNthUseLeavesNoSilenceUnexplained) {
    World world{"a drop at 30 s"};
    world.audioSeconds = 7200;
    world.statedDuration = 7200;
    world.networkDown = [](uint32_t t) { return t >= 30'000 && t < 33'000; };
    world.runFor = 400'000;
    const Fault faults[] = {Fault::StartFails,      Fault::StartHangs,     Fault::SizeUnreadable,
                            Fault::ClockJumpsAhead, Fault::ClockJumpsBack, Fault::ResolveFails};
    for (Fault fault : faults) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " at use " << n);
            FaultyWorld env(world, fault, n);
            StreamState state;
            state.currentLink = "https://youtu.be/abc";
            state.currentTrack.duration = world.statedDuration;
            state.currentTrack.url = "https://m.test/first";
            // The clock is read through nowTick, so this counts as the first clock use and n = 1
            // jumps it here.
            state.health.lastTick = env.nowTick();
            // Called on the base class, so this first run is not a start the faults can hit.
            env.WorldEnv::startDirectFetch(state.currentTrack, 0, false);
            env.advance(kTickMs);
            int looks = 0;
            while (env.tick < world.runFor && !env.finished) {
                restartMonitor(env, state);
                env.advance(kTickMs);
                ASSERT_LT(++looks, 10'000) << "the monitor must not loop without the clock moving";
            }
            const bool lost = std::count_if(env.events.begin(), env.events.end(),
                                            [](const std::string& e) { return e.rfind("lost ", 0) == 0; }) > 0;
            if (env.finished) {
                EXPECT_TRUE(lost) << "a stream that ends early must say why\n" << joined(env.events);
            } else {
                // Silence is judged only at the end: the last real audio byte must be under 30 s
                // old.
                EXPECT_LT(env.tick - env.lastByteTick, 30'000u) << "silent without a word\n" << joined(env.events);
            }
            if (lost) {
                EXPECT_FALSE(env.ffmpegAlive()) << "no tool outlives a stream given up";
            }
            // A clock that jumps (a machine that slept) is no stall: the stream plays on.
            if (fault == Fault::ClockJumpsAhead || fault == Fault::ClockJumpsBack) {
                EXPECT_FALSE(lost) << joined(env.events);
            }
            if (!env.faulted) break;  // the scenario ran clean: every use was tried
        }
    }
}

}  // namespace
}  // namespace relay
