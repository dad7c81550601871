#include "mix_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "denormals.h"

namespace pace {

std::int64_t mixFramesForMs(int ms) {
  return static_cast<std::int64_t>(ms) * kMixRate / 1000;
}

namespace {

// A float WAV may hold NaN or infinities: one NaN in the mix would turn the reverb's whole
// tail into NaN, and the peak would disagree with the saved file. Such a sample is silence.
float finiteOrSilence(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

// Huge finite samples times a huge volume can still overflow: such a value places nothing,
// and a sum that overflows keeps the largest float of its sign.
float addFinite(float mixSample, double value) {
  const float placed = static_cast<float>(value);
  if (!std::isfinite(placed)) return mixSample;
  const float sum = mixSample + placed;
  if (std::isfinite(sum)) return sum;
  return std::copysign(std::numeric_limits<float>::max(), sum);
}

}  // namespace

PlaceResult placeSound(float* mix, std::int64_t mixFrames, const DecodedSound& sound, const Placement& placement) {
  const unsigned channels = sound.channels == 0 ? 2 : sound.channels;
  const std::uint64_t sourceFrames = sound.floatCount / channels;
  if (sound.floatCount == 0 || sourceFrames < 2) return PlaceResult::TooShort;

  const double step = static_cast<double>(sound.rate == 0 ? kMixRate : sound.rate) / kMixRate;
  const double volume = placement.volumePerMille / 1000.0;
  const double pan = std::clamp(placement.panPerMille / 1000.0, -1.0, 1.0);
  // Balance law: the nearer side stays at full level.
  const double leftGain = pan > 0 ? 1.0 - pan : 1.0;
  const double rightGain = pan < 0 ? 1.0 + pan : 1.0;

  std::int64_t start = static_cast<std::int64_t>(placement.offsetMs) * kMixRate / 1000;
  if (start < 0) start = 0;
  const std::int64_t cutFrames = placement.cutMs > 0 ? static_cast<std::int64_t>(placement.cutMs) * kMixRate / 1000 : 0;
  const std::int64_t fadeFrames =
      static_cast<std::int64_t>(placement.fadeMs > 0 ? placement.fadeMs : kDefaultFadeMs) * kMixRate / 1000;
  if (start >= mixFrames) return PlaceResult::Placed;

  const FlushDenormals flush;
  const unsigned rightChannel = channels == 1 ? 0 : 1;
  float* out = mix + 2 * start;
  for (std::int64_t i = 0;; ++i) {
    if (cutFrames > 0 && i >= cutFrames + fadeFrames) break;
    const double position = static_cast<double>(i) * step;
    const std::uint64_t t = static_cast<std::uint64_t>(position);
    if (t + 1 >= sourceFrames) break;
    const double fraction = position - static_cast<double>(t);
    double weight = 1.0;
    if (cutFrames > 0 && i >= cutFrames) weight = 1.0 - static_cast<double>(i - cutFrames) / static_cast<double>(fadeFrames);

    const float* frame = sound.samples + t * channels;
    const float* next = frame + channels;
    const float leftA = finiteOrSilence(frame[0]);
    const float leftDelta = finiteOrSilence(next[0]) - leftA;
    const float rightA = finiteOrSilence(frame[rightChannel]);
    const float rightDelta = finiteOrSilence(next[rightChannel]) - rightA;
    out[2 * i] = addFinite(out[2 * i], (leftDelta * fraction + leftA) * volume * weight * leftGain);
    out[2 * i + 1] = addFinite(out[2 * i + 1], (rightDelta * fraction + rightA) * volume * weight * rightGain);
    if (start + i + 1 >= mixFrames) break;
  }
  return PlaceResult::Placed;
}

std::uint64_t sourceFramesNeeded(std::int64_t mixFrames, unsigned rate, const Placement& placement) {
  std::int64_t start = static_cast<std::int64_t>(placement.offsetMs) * kMixRate / 1000;
  if (start < 0) start = 0;
  if (start >= mixFrames) return 2;
  std::int64_t outputFrames = mixFrames - start;
  if (placement.cutMs > 0) {
    const std::int64_t cutFrames = static_cast<std::int64_t>(placement.cutMs) * kMixRate / 1000;
    const std::int64_t fadeFrames =
        static_cast<std::int64_t>(placement.fadeMs > 0 ? placement.fadeMs : kDefaultFadeMs) * kMixRate / 1000;
    outputFrames = std::min(outputFrames, cutFrames + fadeFrames);
  }
  // Output frame i reads source frames floor(i x step) and the one after; one frame more
  // covers any rounding of the product.
  const double step = static_cast<double>(rate == 0 ? kMixRate : rate) / kMixRate;
  const double lastRead = std::floor(static_cast<double>(outputFrames - 1) * step);
  if (!(lastRead < 9.0e18)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(lastRead) + 3;
}

int mixPeakPerMille(const float* mix, std::size_t floatCount) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < floatCount; ++i) peak = std::max(peak, std::fabs(mix[i]));
  const float perMille = peak * 1000.0f;
  // A mix can hold anything the game placed; keep the conversion defined.
  return perMille >= 2147483520.0f ? 2147483647 : static_cast<int>(perMille);
}

}  // namespace pace
