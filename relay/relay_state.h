#pragma once
// The one relay record shared by the main, listener and watcher threads.

#include <atomic>

#include "children.h"
#include "files.h"
#include "handoff.h"
#include "track.h"
#include "unique_socket.h"

namespace relay {

// How taking the game's request has been failing, so it is said once, not at every tick.
struct ClaimState {
    uint32_t error = 0;  // the last error, 0 after a success
    uint32_t failingSinceTick = 0;
    bool reported = false;  // told to the game (or, for a game still writing, logged) once it lasted
};

// A request moved to its private name while its writer, sharing the file's deletion, still
// had it open: it is read once the writer is done, unless a newer request replaces it.
struct ClaimedWait {
    bool active = false;
    uint32_t sinceTick = 0;
    bool logged = false;  // a wait that lasted is logged once
};

struct RelayState {
    std::atomic<bool> running{true};
    std::atomic<bool> streamReady{false};
    std::atomic<bool> streamFinished{false};
    // Set once the watcher has run long enough for the heartbeat to count.
    std::atomic<bool> heartbeatArmed{false};

    // Written before the threads start, only read afterwards.
    ProgramFiles files;
    int port = 0;
    UniqueSocket listener;

    ChildProcesses children;
    StreamState stream;  // watcher thread only
    ReadyHandoff readyHandoff;  // watcher thread only
    ClaimState claim;           // watcher thread only
    ClaimedWait claimedWait;    // watcher thread only
};

}  // namespace relay
