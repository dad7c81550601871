#include "handoff.h"

#include "text.h"

namespace relay {

void ReadyHandoff::landed(ReadyFileSlot& slot) {
    staleReadyFile_ = false;
    if (!landedOnce_) slot.log(readyLine_);
    landedOnce_ = true;
    pendingText_.clear();
}

void ReadyHandoff::dropStale(ReadyFileSlot& slot) {
    // A write that fails for another reason than the game's hold (a full disk) must not
    // leave the previous stream's file in place of the one that did not land.
    uint32_t error = 0;
    if (staleReadyFile_ && slot.remove(error)) staleReadyFile_ = false;
}

void ReadyHandoff::withdraw(ReadyFileSlot& slot) {
    pendingText_.clear();
    uint32_t error = 0;
    if (slot.remove(error)) {
        staleReadyFile_ = false;
        return;
    }
    if (!staleReadyFile_) {
        slot.log(formatText("could not remove yt_ready.txt (%u), trying again until the game lets go of it", error));
    }
    staleReadyFile_ = true;
}

void ReadyHandoff::offer(ReadyFileSlot& slot, const std::string& text, const std::string& readyLine,
                         bool newStream) {
    const bool alreadyWaiting = !pendingText_.empty();
    pendingText_ = text;
    readyLine_ = readyLine;
    if (newStream) landedOnce_ = false;
    const uint32_t error = slot.write(text);
    if (error == 0) {
        landed(slot);
        return;
    }
    dropStale(slot);
    if (alreadyWaiting) return;
    pendingElapsedMs_ = 0;
    lastLookTick_ = slot.nowTick();
    slot.log(formatText("could not write yt_ready.txt (%u), trying again until the game lets go of it", error));
}

void ReadyHandoff::removeStale(ReadyFileSlot& slot) {
    if (!staleReadyFile_ || !pendingText_.empty()) return;
    uint32_t error = 0;
    if (!slot.remove(error)) return;
    staleReadyFile_ = false;
    slot.log("the previous stream's yt_ready.txt is gone");
}

HandoffResult ReadyHandoff::settle(ReadyFileSlot& slot) {
    if (pendingText_.empty()) {
        removeStale(slot);
        return HandoffResult::Settled;
    }
    const uint32_t error = slot.write(pendingText_);
    if (error == 0) {
        landed(slot);
        return HandoffResult::Settled;
    }
    dropStale(slot);
    const uint32_t now = slot.nowTick();
    const uint32_t step = now - lastLookTick_;
    lastLookTick_ = now;
    if (step <= kLongestHandoffStepMs) pendingElapsedMs_ += step;
    if (pendingElapsedMs_ < kReadyHandoffBoundMs) return HandoffResult::Waiting;
    // A stream whose file never landed is one the game never learnt of.
    const bool newStream = !landedOnce_;
    landedOnce_ = true;
    pendingText_.clear();
    // A new stream's file never landed, so the one left in place is an earlier stream's
    // and goes once the game lets go of it. A rewrite for a refused request leaves the
    // playing stream's own file, which stays.
    staleReadyFile_ = newStream;
    slot.log(formatText("could not hand the stream over to the game: yt_ready.txt could not be written (%u)", error));
    return newStream ? HandoffResult::GaveUp : HandoffResult::Settled;
}

}  // namespace relay
