#pragma once

namespace scribe {

// Asks the processor (CPUID, and XGETBV only once OSXSAVE says it exists). This file is
// built without the AVX2 flags so the fast build can answer on any processor.
bool processorRunsFastBuild();

}  // namespace scribe
