#include "handoff.h"

#include <windows.h>

#include "log.h"
#include "relay_state.h"

namespace relay {
namespace {

constexpr std::string_view kReadyFile = "yt_ready.txt";
// A game reads its ready file in a moment; one that holds it this long will not let go
// soon, and the stream it cannot learn of is better ended with a word than left running.
constexpr uint32_t kReadyHandoffBoundMs = 10'000;

void landed(RelayState& relay) {
    Handoff& handoff = relay.handoff;
    handoff.staleReadyFile = false;
    if (handoff.announcePending) logLine("stream ready on port %d", relay.port);
    handoff.pendingReady.clear();
    handoff.announcePending = false;
}

}  // namespace

void withdrawReadyFile(RelayState& relay) {
    Handoff& handoff = relay.handoff;
    handoff.pendingReady.clear();
    handoff.announcePending = false;
    if (relay.files.remove(kReadyFile)) {
        handoff.staleReadyFile = false;
        return;
    }
    const DWORD error = GetLastError();
    if (!handoff.staleReadyFile) {
        logLine("could not remove yt_ready.txt (%lu), trying again until the game lets go of it", error);
    }
    handoff.staleReadyFile = true;
}

void offerReadyFile(RelayState& relay, const std::string& text, bool announce) {
    Handoff& handoff = relay.handoff;
    const bool alreadyWaiting = !handoff.pendingReady.empty();
    handoff.pendingReady = text;
    handoff.announcePending = handoff.announcePending || announce;
    const DWORD error = relay.files.writeOnce(kReadyFile, text);
    if (error == 0) {
        landed(relay);
        return;
    }
    if (alreadyWaiting) return;
    handoff.pendingSinceTick = GetTickCount();
    logLine("could not write yt_ready.txt (%lu), trying again until the game lets go of it", error);
}

void removeStaleReadyFile(RelayState& relay) {
    Handoff& handoff = relay.handoff;
    if (!handoff.staleReadyFile || !handoff.pendingReady.empty()) return;
    if (!relay.files.remove(kReadyFile)) return;
    handoff.staleReadyFile = false;
    logLine("the previous stream's yt_ready.txt is gone");
}

HandoffResult settleHandoff(RelayState& relay) {
    Handoff& handoff = relay.handoff;
    if (handoff.pendingReady.empty()) {
        removeStaleReadyFile(relay);
        return HandoffResult::Settled;
    }
    const DWORD error = relay.files.writeOnce(kReadyFile, handoff.pendingReady);
    if (error == 0) {
        landed(relay);
        return HandoffResult::Settled;
    }
    if (GetTickCount() - handoff.pendingSinceTick < kReadyHandoffBoundMs) return HandoffResult::Waiting;
    const bool newStream = handoff.announcePending;
    handoff.pendingReady.clear();
    handoff.announcePending = false;
    // A new stream's file never landed, so the one left in place is an earlier stream's
    // and goes once the game lets go of it. A rewrite for a refused request leaves the
    // playing stream's own file, which stays.
    handoff.staleReadyFile = newStream;
    logLine("could not hand the stream over to the game: yt_ready.txt could not be written (%lu)", error);
    return newStream ? HandoffResult::GaveUp : HandoffResult::Settled;
}

}  // namespace relay
