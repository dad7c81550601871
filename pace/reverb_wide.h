#pragma once
// The reverb's blocked pass in 256-bit AVX2/FMA and 512-bit AVX-512F code, each run only
// when the processor and the system support those instructions.

#include <cstdint>

namespace pace {

// The gains of one reverb call, derived once from its settings.
struct ReverbGains {
  float dryGain;
  float feedback;
  float damping;
  float undamped;
  float wet1;
  float wet2;
};

// CPUID and XGETBV: AVX2 and FMA present, and the system saves the 256-bit registers.
bool wideReverbRuns();
// The same for AVX-512F and the 512-bit registers.
bool widestReverbRuns();

// The blocked pass over the mix (settings already checked, flush-to-zero already set).
// The damping recursion is solved eight frames at a time as a prefix scan, so its results
// agree with the frame-by-frame form within float rounding, not to the bit.
void reverbWide(float* mix, std::int64_t frames, const ReverbGains& gains);
// The same sixteen frames at a time in AVX-512F code.
void reverbWidest(float* mix, std::int64_t frames, const ReverbGains& gains);

}  // namespace pace
