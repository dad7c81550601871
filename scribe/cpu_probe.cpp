/*
 * Reads CPUID leaf 1, then XGETBV only once the leaf-1 bits allow it, then leaf 7 if it exists,
 * and passes the raw values to fastBuildRuns.
 */
#include "cpu_probe.h"

#include "cpu_features.h"

#include <cpuid.h>
#include <cstdint>

namespace scribe {

bool processorRunsFastBuild() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    // No leaf 1, or a failed read, means no.
    if (maxLeaf < 1 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const uint32_t leaf1Ecx = ecx;
    if (!leafOneAllowsFast(leaf1Ecx)) return false;

    uint32_t low = 0, high = 0;
    // XGETBV spelled out: the intrinsic needs -mxsave, which this file must not use.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const uint64_t xcr0 = (uint64_t(high) << 32) | low;

    // Left 0 without leaf 7, so the AVX2 test fails.
    uint32_t leaf7Ebx = 0;
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        leaf7Ebx = ebx;
    }
    return fastBuildRuns(leaf1Ecx, xcr0, leaf7Ebx);
}

}  // namespace scribe
