// The hand-off of yt_ready.txt against a game that holds the file open without sharing
// its deletion, and a folder whose removes and writes fail at their nth use.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "handoff.h"

namespace relay {
namespace {

constexpr uint32_t kTickMs = 500;
constexpr uint32_t kWaitPollMs = 250;
const std::string kOldReady = "40000\nlive=0\nstart=0.000\nduration=60.000\nspeed=1.000\n";
const std::string kNewReady = "40000\nlive=0\nstart=30.000\nduration=120.000\nspeed=1.000\n";

class GameFolder : public ReadyFileSlot {
public:
    std::optional<std::string> readyFile;
    uint32_t tick = 0;
    uint32_t holdFrom = 0, holdUntil = 0;  // the game holds the file meanwhile
    int failRemoveAt = 0, failWriteAt = 0;
    int writesFailFrom = 0;  // a disk that fills up: every write from this one on fails
    int removes = 0, writes = 0;
    bool faulted = false;
    std::vector<std::string> logs;

    bool held() const { return readyFile && tick >= holdFrom && tick < holdUntil; }
    bool remove(uint32_t& error) override {
        error = 0xdeadf00d;
        if (++removes == failRemoveAt) {
            faulted = true;
            error = 5;
            return false;
        }
        if (held()) {
            error = 32;
            return false;
        }
        readyFile.reset();
        return true;
    }
    uint32_t write(const std::string& text) override {
        ++writes;
        if (writes == failWriteAt || (writesFailFrom > 0 && writes >= writesFailFrom)) {
            faulted = true;
            return 112;
        }
        if (held()) return 5;
        readyFile = text;
        return 0;
    }
    uint32_t nowTick() override { return tick; }
    void log(const std::string& message) override { logs.push_back(message); }
    int logged(const std::string& text) const {
        return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
};

struct Heard {
    std::optional<std::string> readyAtEnd;
    bool gaveUp = false;
    bool oldSeenFree = false;  // the old file was there while the game did not hold it, after a look
    int readyLines = 0;
};

// The watcher's life: stream A is ready; the game holds yt_ready.txt; a new request is
// taken, fetched for a second while the waits look every 250 ms, and B becomes ready;
// then ticks until a minute has passed.
Heard play(GameFolder& folder, uint32_t holdMs, uint32_t graceMs = kTickMs) {
    ReadyHandoff handoff;
    Heard heard;
    handoff.offer(folder, kOldReady, "stream ready on port 40000", true);
    folder.holdFrom = 1'000;
    folder.holdUntil = 1'000 + holdMs;
    folder.tick = 1'100;
    handoff.withdraw(folder);
    for (int poll = 0; poll < 4; ++poll) {
        folder.tick += kWaitPollMs;
        handoff.removeStale(folder);
    }
    handoff.offer(folder, kNewReady, "stream ready on port 40000", true);
    while (folder.tick < 60'000) {
        folder.tick += kTickMs;
        if (handoff.settle(folder) == HandoffResult::GaveUp) {
            heard.gaveUp = true;
            handoff.withdraw(folder);
        }
        // Once the game lets go, the relay's next look removes or replaces the old file.
        if (folder.tick >= folder.holdUntil + graceMs && folder.readyFile == kOldReady) heard.oldSeenFree = true;
    }
    heard.readyAtEnd = folder.readyFile;
    heard.readyLines = folder.logged("stream ready on port");
    return heard;
}

TEST(ReadyHandoff, HeldOldFileIsNeverTakenForTheNewStream) {
    struct {
        const char* name;
        uint32_t holdMs;
        bool handedOver;
    } cases[] = {
        {"not held", 0, true},
        {"held through the take", 300, true},
        {"held through the fetch", 1'800, true},
        {"held a few seconds past ready", 5'000, true},
        {"held past the bound", 20'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GameFolder folder;
        Heard heard = play(folder, c.holdMs);
        EXPECT_FALSE(heard.oldSeenFree) << "the previous stream's file outlived the game's hold";
        if (c.handedOver) {
            EXPECT_EQ(heard.readyAtEnd, kNewReady);
            EXPECT_FALSE(heard.gaveUp);
            EXPECT_EQ(heard.readyLines, 2) << "each stream is logged ready once, when its file is there";
        } else {
            EXPECT_EQ(heard.readyAtEnd, std::nullopt) << "neither stream's file is left";
            EXPECT_TRUE(heard.gaveUp);
            EXPECT_EQ(folder.logged("could not hand the stream over to the game"), 1);
            EXPECT_EQ(heard.readyLines, 1);
        }
        EXPECT_LE(folder.logged("trying again until the game lets go"), 2) << "said once per file, not per tick";
    }
}

TEST(ReadyHandoff, FullDiskStillRemovesTheOldFile) {
    // The new file cannot be written at all; the old one must not stand in for it.
    GameFolder folder;
    folder.writesFailFrom = 2;
    Heard heard = play(folder, 1'800);
    EXPECT_FALSE(heard.oldSeenFree);
    EXPECT_TRUE(heard.gaveUp);
    EXPECT_EQ(heard.readyAtEnd, std::nullopt);
}

TEST(ReadyHandoff, RefusedRequestBeforeTheFileLandedKeepsTheStreamUnannounced) {
    // A new stream whose file the game holds back, then a refused request that offers the
    // playing stream's file again: the stream is still one the game never learnt of.
    for (uint32_t holdMs : {3'000u, 20'000u}) {
        SCOPED_TRACE(holdMs);
        GameFolder folder;
        folder.readyFile = kOldReady;
        folder.holdUntil = holdMs;
        ReadyHandoff handoff;
        handoff.offer(folder, kNewReady, "stream ready on port 40000", true);
        folder.tick = 1'000;
        handoff.withdraw(folder);
        handoff.offer(folder, kNewReady, "stream ready on port 40000", false);
        bool gaveUp = false;
        while (folder.tick < 60'000 && !gaveUp) {
            folder.tick += kTickMs;
            gaveUp = handoff.settle(folder) == HandoffResult::GaveUp;
        }
        if (holdMs < kReadyHandoffBoundMs) {
            EXPECT_EQ(folder.readyFile, kNewReady);
            EXPECT_EQ(folder.logged("stream ready on port"), 1);
        } else {
            EXPECT_TRUE(gaveUp) << "a stream the game cannot learn of is ended with a word";
        }
    }
}

TEST(ReadyHandoff, ClockThatJumpsWhileTheFileIsHeldCountsAsNoTime) {
    // The machine sleeps (or the clock jumps) while the game holds the old file; the game
    // lets go soon after it wakes, or keeps holding it.
    constexpr uint32_t kHour = 3'600'000;
    struct {
        const char* name;
        uint32_t jump;
        uint32_t holdAfterWakeMs;
        bool handedOver;
    } cases[] = {
        {"an hour ahead, let go at once", kHour, 1'000, true},
        {"an hour back, let go at once", 0u - kHour, 1'000, true},
        {"an hour ahead, held on", kHour, 30'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GameFolder folder;
        folder.readyFile = kOldReady;
        folder.tick = 2 * kHour;
        folder.holdUntil = folder.tick + kHour;
        ReadyHandoff handoff;
        handoff.offer(folder, kNewReady, "stream ready on port 40000", true);
        for (int look = 0; look < 4; ++look) {
            folder.tick += kTickMs;
            ASSERT_EQ(handoff.settle(folder), HandoffResult::Waiting);
        }
        folder.tick += c.jump;
        folder.holdUntil = folder.tick + c.holdAfterWakeMs;
        uint32_t lookedMs = 0;
        bool gaveUp = false;
        for (; lookedMs < 30'000 && !gaveUp && folder.readyFile != kNewReady; lookedMs += kTickMs) {
            folder.tick += kTickMs;
            gaveUp = handoff.settle(folder) == HandoffResult::GaveUp;
        }
        if (c.handedOver) {
            EXPECT_FALSE(gaveUp) << "the jump was taken for the game's hold";
            EXPECT_EQ(folder.readyFile, kNewReady);
            EXPECT_EQ(folder.logged("stream ready on port"), 1);
        } else {
            EXPECT_TRUE(gaveUp);
            EXPECT_GE(lookedMs + 2'000 + kTickMs, kReadyHandoffBoundMs) << "given up before the bound";
            EXPECT_LE(lookedMs, kReadyHandoffBoundMs) << "the bound still ends a hold that lasts";
        }
    }
}

TEST(ReadyHandoff, RemoveOrWriteFailingAtItsNthUse) {
    for (uint32_t holdMs : {0u, 1'800u, 20'000u}) {
        for (bool failWrites : {false, true}) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(testing::Message() << "hold " << holdMs << (failWrites ? " write " : " remove ") << n);
                GameFolder folder;
                (failWrites ? folder.failWriteAt : folder.failRemoveAt) = n;
                // A failing use delays what it does by one look.
                Heard heard = play(folder, holdMs, 2 * kTickMs);
                EXPECT_FALSE(heard.oldSeenFree);
                if (heard.gaveUp) {
                    EXPECT_EQ(folder.logged("could not hand the stream over to the game"), 1);
                } else {
                    EXPECT_EQ(heard.readyAtEnd, kNewReady);
                }
                if (!folder.faulted) break;
                ASSERT_LT(n, 1'000);
            }
        }
    }
}

}  // namespace
}  // namespace relay
