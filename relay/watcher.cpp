#include "watcher.h"

#include <exception>

#include "cascade.h"
#include "command_lines.h"
#include "control.h"
#include "fetch.h"
#include "ready_file.h"
#include "log.h"
#include "os_calls.h"
#include "request.h"
#include "restart.h"
#include "text.h"
#include "wide.h"

namespace relay {
namespace {

// The watcher wakes when a file appears in the program folder, is renamed or removed
// (the game's request, stop or quit file), and at the latest after this long.
constexpr DWORD kTickMs = 500;
// No command line takes more than 32,767 characters, so no playable request is longer.
constexpr size_t kRequestLimitBytes = 64 * 1024;
// After a stream that played is stopped, the listener gets this long to see it stop and
// end its client before the next stream is ready: the next stream's file takes the same
// name, and under Wine a deleted file's name stays while a handle to it is open, so a
// client left reading would be sent the next stream's bytes from its old offset.
constexpr DWORD kAfterPlayingStopPauseMs = 200;
// A request that cannot be moved away to read for this long is reported to the game; a
// shorter failure may be a virus scanner's look at the new file.
constexpr uint32_t kClaimFailureBoundMs = 2'000;

// Ends the current stream: not ready, children ended, stream file and ready file gone.
void stopCurrentStream(RelayState& relay) {
    relay.streamReady.exchange(false);
    relay.stream.readyText.clear();
    // Returns once the tools' processes have ended, so the stream file is free to delete.
    relay.children.stopAll();
    relay.files.deleteStreamFile();
    withdrawReadyFile(relay);
}

// Moves the request to its private name. False while it stays: a game still writing it
// holds it without sharing its deletion and it is taken once whole (a hold that lasts is
// logged); any other failure (a folder that cannot be written) is logged at once and
// reported to the game once it lasts.
bool claimRequest(RelayState& relay) {
    ClaimState& claim = relay.claim;
    if (relay.files.claim("yt_request.txt", kClaimedRequestName)) {
        claim = ClaimState{};
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    const bool beingWritten = error == ERROR_SHARING_VIOLATION;
    if (error != claim.error) {
        claim = ClaimState{error, GetTickCount(), false};
        if (!beingWritten) {
            logLine("could not take the request (%lu), it stays until it can be moved away to read", error);
        }
    }
    if (claim.reported || GetTickCount() - claim.failingSinceTick < kClaimFailureBoundMs) return false;
    claim.reported = true;
    if (beingWritten) {
        logLine("the request has been held open for %u seconds, waiting until it is written",
                static_cast<unsigned>(kClaimFailureBoundMs / 1000));
    } else {
        relay.files.write("yt_error.txt", kRequestNotTakenMessage);
    }
    return false;
}

void noteClaimedBeingWritten(ClaimedWait& wait) {
    if (!wait.active) {
        wait = ClaimedWait{true, GetTickCount(), false};
        return;
    }
    if (wait.logged || GetTickCount() - wait.sinceTick < kClaimFailureBoundMs) return;
    wait.logged = true;
    logLine("the request has been held open for %u seconds, waiting until it is written",
            static_cast<unsigned>(kClaimFailureBoundMs / 1000));
}

// Returns true when the request ended with audio flowing (or changed nothing).
bool handleRequest(RelayState& relay, WinFetchEnv& env) {
    ProgramFiles& files = relay.files;
    // The request is moved to a private name before it is read: a request the game writes
    // afterwards is a new file for the next look, and one the game still holds open to
    // write is left until it is whole.
    ClaimedWait& claimedWait = relay.claimedWait;
    if (files.exists("yt_request.txt")) {
        // A newer request replaces an older one still being written once it is taken.
        if (!claimRequest(relay)) return true;
        claimedWait = ClaimedWait{};
    } else if (!claimedWait.active) {
        return true;
    }
    // A game whose file calls share deletion loses the file to the claim while it still
    // writes it; it is read once the game closes it, never half-written.
    bool whole = true;
    std::string text;
    if (!files.readFinished(kClaimedRequestName, kRequestLimitBytes, text, whole)) {
        noteClaimedBeingWritten(claimedWait);
        return true;
    }
    claimedWait = ClaimedWait{};
    files.remove(kClaimedRequestName);
    withdrawReadyFile(relay);
    files.remove("yt_error.txt");
    if (!whole) {
        files.write("yt_error.txt", kRefusedLinkMessage);
        logLine("refused a request too long to be real");
        if (relay.streamReady.load() && !relay.stream.readyText.empty()) {
            offerReadyFile(relay, relay.stream.readyText, false);
        }
        return false;
    }

    Request request = parseRequest(text, requestPartUtf8);
    if (request.localRefused || request.linkRefused) {
        files.write("yt_error.txt", request.localRefused ? kRefusedFileMessage : kRefusedLinkMessage);
        logLine("%s", request.localRefused ? "refused a local file outside lib" : "refused a link that can't be played");
        // The playing stream is left alone, so the game must still see that it is ready.
        if (relay.streamReady.load() && !relay.stream.readyText.empty()) {
            offerReadyFile(relay, relay.stream.readyText, false);
        }
        return false;
    }
    if (request.link.empty() && request.localName.empty()) return false;

    const bool local = !request.localName.empty();
    logLine("new request: %s, from %.1f seconds at %.2fx%s", local ? request.localName.c_str() : request.link.c_str(),
            request.start, request.speed, request.cookieName.empty() ? "" : ", with cookies");
    const bool wasPlaying = relay.streamReady.load();
    stopCurrentStream(relay);
    if (wasPlaying) Sleep(kAfterPlayingStopPauseMs);
    // A failure's reason must come from this request's own tool runs, never from an
    // earlier request's (a local file runs no yt-dlp at all).
    files.remove("yt_ytdlp_err.txt");
    files.remove("yt_ffmpeg_err.txt");
    relay.stream.speed = request.speed;
    relay.stream.cookiesPath = request.cookieName.empty() ? std::string() : files.programPath(request.cookieName);

    FetchResult result = local ? playLocalFile(env, relay.stream, request.localName,
                                               files.programPath(request.localName), request.start, request.duration)
                               : playLink(env, relay.stream, request.link, request.start);
    switch (result.outcome) {
        case FetchOutcome::Abandoned:
            logLine("%s", files.exists("yt_request.txt") ? "request abandoned for a newer one"
                                                         : "request abandoned, told to stop");
            env.stopChildren();
            return false;
        case FetchOutcome::Failed:
        case FetchOutcome::Gone: {
            std::string error = fetchErrorText(env.toolErrorLine("yt_ytdlp_err.txt"),
                                               env.toolErrorLine("yt_ffmpeg_err.txt"),
                                               result.outcome == FetchOutcome::Gone);
            files.write("yt_error.txt", error);
            logLine("every way of fetching it failed for: %s", request.link.c_str());
            env.stopChildren();
            return false;
        }
        case FetchOutcome::Flowing:
            break;
    }
    relay.streamReady.exchange(true);
    relay.stream.readyText = readyFileText(relay.port, result.start, relay.stream.speed);
    // Logged as ready once the file lands, which a game holding the old one can delay.
    offerReadyFile(relay, relay.stream.readyText, true);
    return true;
}

void watchControlFiles(RelayState& relay) {
    logLine("control watcher started");
    WinFetchEnv env(relay);
    ProgramFiles& files = relay.files;
    FolderChanges changes(files.programFolderWide(), FILE_NOTIFY_CHANGE_FILE_NAME);
    const uint32_t startTick = os::tickCount();
    while (relay.running.load()) {
        changes.wait(kTickMs);

        if (os::tickCount() - startTick > kHeartbeatGraceSeconds * 1000) {
            relay.heartbeatArmed.exchange(true);
            int64_t age = files.ageSeconds("yt_alive.txt");
            if (heartbeatLost(age >= 0, age)) {
                logLine("game is gone, shutting down");
                relay.running.exchange(false);
                return;
            }
        }

        if (settleHandoff(relay) == HandoffResult::GaveUp) {
            // The game never learnt of this stream: end it rather than feed it unheard.
            stopCurrentStream(relay);
            files.write("yt_error.txt", kHandoffFailedMessage);
        }
        restartMonitor(env, relay.stream);

        if (files.exists("yt_quit.txt")) {
            logLine("quit signal received");
            files.remove("yt_quit.txt");
            stopCurrentStream(relay);
            relay.running.exchange(false);
            return;
        }
        if (files.exists("yt_stop.txt")) {
            logLine("stop signal received");
            files.remove("yt_stop.txt");
            stopCurrentStream(relay);
            // A request still being written when the stop came was written before it.
            if (relay.claimedWait.active) {
                relay.claimedWait = ClaimedWait{};
                files.remove(kClaimedRequestName);
                logLine("the request still being written is dropped");
            }
        }
        bool skipUpdate = false;
        if (files.exists("yt_request.txt") || relay.claimedWait.active) skipUpdate = !handleRequest(relay, env);
        // After a request that did not end with audio the update waits one tick.
        if (!skipUpdate && files.exists("yt_update.txt")) {
            files.remove("yt_update.txt");
            logLine("yt-dlp update requested");
            // Not tracked and not awaited: it runs to its end, or ends with the relay.
            relay.children.startUntracked(updateCommand(files.toolPath("yt-dlp")), files.toolFolderWide());
        }
    }
}

}  // namespace

void runWatcher(RelayState& relay) {
    try {
        watchControlFiles(relay);
    } catch (const std::exception& failure) {
        // The main thread still cleans up and ends the children once both threads are over.
        logLine("the control watcher failed (%s), shutting down", failure.what());
        relay.running.exchange(false);
    } catch (...) {
        logLine("the control watcher failed, shutting down");
        relay.running.exchange(false);
    }
}

}  // namespace relay
