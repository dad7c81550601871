// The fault layer of streamgate_faults.exe: QV_RELAY_FAULT="<seam>:<n>:<fail|stall>"
// makes the nth use of that seam fail, or wait kStallMs first. The clock jumps an hour
// ahead when it "fails" and an hour back when it "stalls". The relay's log shows each
// injected fault, so a test knows whether its scenario reached use n at all.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "os_calls.h"
#include "text.h"

namespace relay::os {
namespace {

constexpr DWORD kStallMs = 3'000;
constexpr uint32_t kClockJumpMs = 3'600'000;

const char* const kSeamNames[] = {"write", "rename", "claim",  "delete",  "open", "read", "size",
                                  "start", "wait",   "accept", "receive", "send", "clock"};
static_assert(sizeof kSeamNames / sizeof kSeamNames[0] == static_cast<size_t>(Seam::Count));

struct FaultPlan {
    int seam = -1;
    long use = 0;
    bool stall = false;
};

FaultPlan readPlan() {
    FaultPlan plan;
    const char* text = std::getenv("QV_RELAY_FAULT");
    if (!text) return plan;
    std::string entry(text);
    const size_t first = entry.find(':');
    const size_t second = entry.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return plan;
    const std::string name = entry.substr(0, first);
    for (int i = 0; i < static_cast<int>(Seam::Count); ++i) {
        if (name == kSeamNames[i]) plan.seam = i;
    }
    plan.use = std::strtol(entry.c_str() + first + 1, nullptr, 10);
    plan.stall = entry.compare(second + 1, std::string::npos, "stall") == 0;
    return plan;
}

const FaultPlan gPlan = readPlan();
std::atomic<bool> gArmed{false};
std::atomic<long> gUses[static_cast<size_t>(Seam::Count)];
std::atomic<uint32_t> gClockOffset{0};

}  // namespace

void armFaults(bool armed) {
    gArmed.store(armed);
    if (armed) return;
    // What a clean run used, so a test knows how far its loop over n must go.
    std::string uses = "fault layer uses:";
    for (int i = 0; i < static_cast<int>(Seam::Count); ++i) {
        uses.append(formatText(" %s=%ld", kSeamNames[i], gUses[i].load()));
    }
    logMessage(uses);
}

uint32_t clockOffset() { return gClockOffset.load(); }

bool injectFault(Seam seam) {
    const int index = static_cast<int>(seam);
    if (!gArmed.load()) return false;
    if (gUses[index].fetch_add(1) + 1 != gPlan.use || index != gPlan.seam) return false;
    logLine("injected a fault: %s use %ld %s", kSeamNames[index], gPlan.use, gPlan.stall ? "stalls" : "fails");
    if (seam == Seam::Clock) {
        gClockOffset.fetch_add(gPlan.stall ? 0u - kClockJumpMs : kClockJumpMs);
        return false;
    }
    if (gPlan.stall) {
        Sleep(kStallMs);
        return false;
    }
    return true;
}

}  // namespace relay::os
