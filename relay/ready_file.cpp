/*
 * Binds the ready-file hand-off to the program folder. Each function builds a short-lived
 * ProgramReadyFile over relay.files and passes it to the matching readyHandoff method, which holds
 * the logic. The slot keeps only a reference to files, so it lives no longer than the call.
 */
#include "ready_file.h"

#include <windows.h>

#include "log.h"
#include "relay_state.h"
#include "text.h"

namespace relay {
namespace {

constexpr std::string_view kReadyFile = "yt_ready.txt";

class ProgramReadyFile final : public ReadyFileSlot {
public:
    explicit ProgramReadyFile(const ProgramFiles& files) : files_(files) {}
    bool remove(uint32_t& error) override {
        if (files_.remove(kReadyFile)) return true;
        // The error is read right after the failed remove, before any other call can overwrite it.
        error = GetLastError();
        return false;
    }
    // The result of writeOnce is passed up to the hand-off unchanged.
    uint32_t write(const std::string& text) override { return files_.writeOnce(kReadyFile, text); }
    uint32_t nowTick() override { return GetTickCount(); }
    void log(const std::string& message) override { logMessage(message); }

private:
    const ProgramFiles& files_;
};

}  // namespace

void withdrawReadyFile(RelayState& relay) {
    ProgramReadyFile slot(relay.files);
    relay.readyHandoff.withdraw(slot);
}

void offerReadyFile(RelayState& relay, const std::string& text, bool announce) {
    ProgramReadyFile slot(relay.files);
    // The port is formatted into the message here; the hand-off logs it only when announce is set.
    relay.readyHandoff.offer(slot, text, formatText("stream ready on port %d", relay.port), announce);
}

void removeStaleReadyFile(RelayState& relay) {
    ProgramReadyFile slot(relay.files);
    relay.readyHandoff.removeStale(slot);
}

HandoffResult settleHandoff(RelayState& relay) {
    ProgramReadyFile slot(relay.files);
    return relay.readyHandoff.settle(slot);
}

}  // namespace relay
