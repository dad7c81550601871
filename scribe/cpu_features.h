#pragma once
// Whether the AVX2 build may run: the processor has the instructions and the operating
// system saves the AVX register state.

#include <cstdint>

namespace scribe {

// leaf1Ecx: CPUID leaf 1 ECX; xcr0: XGETBV(0), read only when OSXSAVE is set;
// leaf7Ebx: CPUID leaf 7 subleaf 0 EBX (0 when the leaf does not exist).
bool fastBuildRuns(uint32_t leaf1Ecx, uint64_t xcr0, uint32_t leaf7Ebx);

// The leaf-1 ECX bits needed before XGETBV may even be executed.
bool leafOneAllowsFast(uint32_t leaf1Ecx);

}  // namespace scribe
