#pragma once
// The arithmetic of the offline mix, free of BASS and OS calls: placing a decoded sound
// and reading the peak. The mix is interleaved stereo float at 44100 frames per second.

#include <cstddef>
#include <cstdint>

namespace pace {

inline constexpr int kMixRate = 44100;
inline constexpr int kMaxMixMs = 1800000;
inline constexpr int kDefaultFadeMs = 90;

// Frames of a mix of the given length (integer division, as the game computes it).
std::int64_t mixFramesForMs(int ms);

struct Placement {
  int offsetMs = 0;
  int volumePerMille = 1000;
  int cutMs = 0;
  int panPerMille = 0;
  int fadeMs = 0;  // 0 or below: the default fade
};

struct DecodedSound {
  const float* samples = nullptr;  // interleaved
  std::size_t floatCount = 0;
  unsigned channels = 2;
  unsigned rate = 44100;
};

enum class PlaceResult { Placed, TooShort };

// Adds the sound into the mix: linear interpolation at rate / 44100 source frames per mix
// frame, volume, a balance-law pan, an optional cut with a linear fade, stopping at the
// mix's last frame. A sound of fewer than two frames places nothing. Source samples that
// are NaN or infinite are taken as silence; the mix only ever holds finite floats.
PlaceResult placeSound(float* mix, std::int64_t mixFrames, const DecodedSound& sound, const Placement& placement);

// How many source frames placeSound can read for this placement: it stops at the cut plus
// the fade and at the mix's end, so a long sound need not be decoded whole (an hour with a
// 5-second cut would otherwise take 1.3 GB). A little more than the last frame read, and
// never under 2, so that a sound too short to place is still told apart.
std::uint64_t sourceFramesNeeded(std::int64_t mixFrames, unsigned rate, const Placement& placement);

// The largest absolute sample, times 1000 in float, truncated.
int mixPeakPerMille(const float* mix, std::size_t floatCount);

}  // namespace pace
