#pragma once
// yt_ready.txt as the game must see it: the file of the stream now served, or none. The
// game may hold the file open without sharing its deletion while it reads it; the relay
// can then neither remove nor replace it, and tries again on later ticks until the game
// lets go, so the game never takes the previous stream's file for the next one.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// yt_error.txt when a stream was ready but its yt_ready.txt could not be written in time.
// Not final: the same request may well play once the game lets go of the file.
inline constexpr std::string_view kHandoffFailedMessage = "The stream could not be handed over to the game.";
// yt_error.txt when a request stays where it is because it cannot be moved away to read.
inline constexpr std::string_view kRequestNotTakenMessage =
    "The request could not be taken: the relay's folder cannot be written.";

// A game reads its ready file in a moment; one that holds it this long will not let go
// soon, and the stream it cannot learn of is better ended with a word than left running.
constexpr uint32_t kReadyHandoffBoundMs = 10'000;
// Looks at the pending file further apart than this are a machine that slept or a clock
// that jumped, and count as no time: a game that held the file as the machine went to
// sleep lets go of it in a moment once it wakes.
constexpr uint32_t kLongestHandoffStepMs = 60'000;

// The ready file and the clock, as the hand-off sees them.
class ReadyFileSlot {
public:
    virtual ~ReadyFileSlot() = default;
    // True when yt_ready.txt is gone (removed, or there was none); else `error` says why.
    virtual bool remove(uint32_t& error) = 0;
    // Puts `text` in place whole: 0, or the system's error code.
    virtual uint32_t write(const std::string& text) = 0;
    virtual uint32_t nowTick() = 0;
    virtual void log(const std::string& message) = 0;
};

enum class HandoffResult { Settled, Waiting, GaveUp };

// What the watcher still owes the game. Watcher thread only.
class ReadyHandoff {
public:
    // Removes yt_ready.txt (a new request, a stop, a stream given up) and forgets one that
    // had not landed yet; a file the game holds is removed by a later settle.
    void withdraw(ReadyFileSlot& slot);
    // Writes yt_ready.txt; when it cannot land now it is retried by settle. `newStream`
    // for a stream just ready, else the playing stream's file offered again (after a
    // refused request); `readyLine` is logged once a stream's file first lands.
    void offer(ReadyFileSlot& slot, const std::string& text, const std::string& readyLine, bool newStream);
    // Removes a stale ready file that is held no more. Cheap; called from every wait.
    void removeStale(ReadyFileSlot& slot);
    // Retries what is left, once per tick. GaveUp: a new stream's ready file could not
    // land within its bound; the watcher ends the stream and tells the game.
    HandoffResult settle(ReadyFileSlot& slot);

    bool staleFileLeft() const { return staleReadyFile_; }
    bool pending() const { return !pendingText_.empty(); }

private:
    void landed(ReadyFileSlot& slot);
    void dropStale(ReadyFileSlot& slot);

    bool staleReadyFile_ = false;  // a ready file that should be gone is still there
    std::string pendingText_;      // a ready file that has not landed yet
    std::string readyLine_;        // logged when the stream's file first lands
    bool landedOnce_ = true;       // the playing stream's file has landed (true with none)
    uint32_t pendingElapsedMs_ = 0;  // time the pending file has waited, jumps left out
    uint32_t lastLookTick_ = 0;
};

}  // namespace relay
