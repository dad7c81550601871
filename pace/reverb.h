#pragma once
// The mix reverb: eight damped feedback combs in parallel and four allpasses in series
// per channel, the right channel's lines 23 frames longer, and a width control that
// crosses the two wet outputs. Works in place on an interleaved stereo float mix.

#include <cstddef>
#include <cstdint>

namespace pace {

struct ReverbSettings {
  float dry = 0.0f;
  float wet = 0.0f;
  float room = 0.0f;
  float damping = 0.0f;
  float width = 0.0f;
};

inline constexpr int kCombCount = 8;
inline constexpr int kAllpassCount = 4;
inline constexpr int kCombLengths[2][kCombCount] = {
    {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
    {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640},
};
inline constexpr int kAllpassLengths[2][kAllpassCount] = {
    {556, 441, 341, 225},
    {579, 464, 364, 248},
};

// An output sample that is not finite (a huge dry or wet level, or a mix that overflowed)
// is written as 0, and at the end of the stretch of this many frames that held it every
// delay line and damping memory is emptied: otherwise the NaN would circulate in the
// lines and silence the rest of the mix.
inline constexpr int kReverbCheckFrames = 224;

// The reverb frame by frame, exactly as it is defined; the reference for the fast one.
// Returns false (mix untouched) when wet is 0 or below, or when any setting is NaN or
// infinite or makes the dry or wet gain overflow (ignored, as the stream setters ignore NaN).
bool applyReverbReference(float* mix, std::int64_t frames, const ReverbSettings& settings);

// The same results, computed in blocks: the two channels only meet in the final mix of
// each frame, and within a block shorter than every delay line no line reads what the
// block itself writes, so each channel runs its combs and allpasses over whole blocks.
// Runs the widest inner loops this processor has.
bool applyReverb(float* mix, std::int64_t frames, const ReverbSettings& settings);

// The blocked form's sets of inner loops: the baseline ones (SSE2, which every x86-64
// processor has) give the frame-by-frame results to the bit; the wide ones (AVX2 and FMA)
// solve the damping recursion eight frames at a time as a prefix scan, and the widest ones
// (AVX-512F) sixteen, and agree with them within float rounding.
enum class ReverbLoops { Baseline, Wide, Widest };
// Whether this processor and system run those loops.
bool reverbLoopsRun(ReverbLoops loops);
// The loops asked for when they run here, else the widest that do below them.
bool applyReverbUsing(ReverbLoops loops, float* mix, std::int64_t frames, const ReverbSettings& settings);

}  // namespace pace
