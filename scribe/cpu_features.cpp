/*
 * Pure checks on register values the caller reads, so they need no special instructions; the
 * leaf-1 test alone decides whether XGETBV may run.
 */
#include "cpu_features.h"

namespace scribe {

bool leafOneAllowsFast(uint32_t leaf1Ecx) {
    constexpr uint32_t kFma = 1u << 12, kSse42 = 1u << 20, kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
    constexpr uint32_t kNeeded = kFma | kSse42 | kOsxsave | kAvx | kF16c;
    // Every needed bit must be set; a value with four of the five fails.
    return (leaf1Ecx & kNeeded) == kNeeded;
}

bool fastBuildRuns(uint32_t leaf1Ecx, uint64_t xcr0, uint32_t leaf7Ebx) {
    constexpr uint64_t kSseAndAvxState = 0x6;
    constexpr uint32_t kAvx2 = 1u << 5;
    return leafOneAllowsFast(leaf1Ecx) && (xcr0 & kSseAndAvxState) == kSseAndAvxState && (leaf7Ebx & kAvx2) != 0;
}

}  // namespace scribe
