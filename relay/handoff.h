#pragma once
// yt_ready.txt as the game must see it: the file of the stream now served, or none. The
// game may hold the file open without sharing its deletion while it reads it; the relay
// can then neither remove nor replace it, and tries again on later ticks until the game
// lets go, so the game never takes the previous stream's file for the next one.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

struct RelayState;

// yt_error.txt when a stream was ready but its yt_ready.txt could not be written in time.
// Not final: the same request may well play once the game lets go of the file.
inline constexpr std::string_view kHandoffFailedMessage = "The stream could not be handed over to the game.";
// yt_error.txt when a request stays where it is because it cannot be moved away to read.
inline constexpr std::string_view kRequestNotTakenMessage =
    "The request could not be taken: the relay's folder cannot be written.";

// What the watcher still owes the game. Watcher thread only.
struct Handoff {
    bool staleReadyFile = false;  // a ready file that should be gone is still there
    std::string pendingReady;     // a ready file that has not landed yet
    bool announcePending = false; // it is a new stream's: log it as ready once it lands
    uint32_t pendingSinceTick = 0;
    uint32_t claimError = 0;      // the last error of taking the request, 0 after a success
    uint32_t claimFailingSinceTick = 0;
    bool claimFailureReported = false;
};

// Removes yt_ready.txt (a new request, a stop, a stream given up) and forgets one that
// had not landed yet; a file the game holds is removed by a later settleHandoff.
void withdrawReadyFile(RelayState& relay);
// Writes yt_ready.txt; when it cannot land now it is retried by settleHandoff. With
// `announce` the stream is logged as ready once it lands.
void offerReadyFile(RelayState& relay, const std::string& text, bool announce);
// Removes a stale ready file that is held no more. Cheap; called from every wait.
void removeStaleReadyFile(RelayState& relay);

enum class HandoffResult { Settled, Waiting, GaveUp };
// Retries what is left, once per tick. GaveUp: a new stream's ready file could not land
// within its bound; the watcher ends the stream and tells the game.
HandoffResult settleHandoff(RelayState& relay);

}  // namespace relay
