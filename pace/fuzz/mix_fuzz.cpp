// The offline mix driven by any arguments the game may pass to the mix exports: a decoded
// sound of any rate and channel count placed at any offset, volume, cut, pan and fade;
// the peak read from any floats; the reverb with any settings. The input: a fixed block
// of arguments, then the sound as 16-bit samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "mix_math.h"
#include "reverb.h"
#include "tests/fuzzing/fuzz_support.h"

namespace {

struct Arguments {
  std::uint16_t mixMs;
  std::uint16_t channels;
  std::uint32_t rate;
  std::int32_t offsetMs, volumePerMille, cutMs, panPerMille, fadeMs;
  float reverb[5];
};

// Small enough that each run stays fast; the arithmetic of longer mixes is the same
// except for the offsets, which take every value here.
constexpr int kLongestFuzzedMixMs = 300;
constexpr std::int64_t kLongestReverbFrames = 4500;  // every delay line wraps at least twice

bool sameOrBothNan(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

void checkPeak(const float* floats, std::size_t count) {
  const int peak = pace::mixPeakPerMille(floats, count);
  QV_FUZZ_CHECK(peak >= 0);
  for (std::size_t i = 0; i < count; ++i) {
    const float perMille = std::fabs(floats[i]) * 1000.0f;
    if (perMille < 2147483520.0f) QV_FUZZ_CHECK(peak >= static_cast<int>(perMille));
    if (std::isinf(floats[i])) QV_FUZZ_CHECK(peak == std::numeric_limits<int>::max());
  }
}

// While nothing can overflow (an overflow empties the lines at a frame the roundings may
// move), each 224-frame stretch is within 5e-5 of its loudest reference sample plus a
// thousandth of the whole reference's loudest; and whatever the settings, the mix stays
// finite and settings that are ignored leave it as it was.
void checkWideReverb(pace::ReverbLoops loops, const float* mix, std::int64_t frames,
                     const pace::ReverbSettings& settings, const std::vector<float>& reference, bool referenceRan) {
  std::vector<float> wide(mix, mix + 2 * frames);
  QV_FUZZ_CHECK(pace::applyReverbUsing(loops, wide.data(), frames, settings) == referenceRan);
  float input = 0.0f;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    QV_FUZZ_CHECK(std::isfinite(wide[i]));
    if (!referenceRan) QV_FUZZ_CHECK(sameOrBothNan(wide[i], mix[i]));
    input = std::max(input, std::fabs(mix[i]));
  }
  if (!referenceRan || !(input <= 1e30f && std::fabs(settings.dry) <= 1e6f && std::fabs(settings.wet) <= 1e6f)) return;
  double loudest = 0.0;
  for (float value : reference) loudest = std::max(loudest, std::fabs(static_cast<double>(value)));
  const std::size_t stretch = 2 * pace::kReverbCheckFrames;
  for (std::size_t start = 0; start < reference.size(); start += stretch) {
    const std::size_t end = std::min(reference.size(), start + stretch);
    double peak = 0.0;
    for (std::size_t i = start; i < end; ++i) peak = std::max(peak, std::fabs(static_cast<double>(reference[i])));
    for (std::size_t i = start; i < end; ++i) {
      QV_FUZZ_CHECK(std::fabs(static_cast<double>(wide[i]) - reference[i]) <= 5e-5 * (peak + 1e-3 * loudest));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Arguments args{};
  std::memcpy(&args, data, size < sizeof args ? size : sizeof args);
  const std::size_t soundBytes = size > sizeof args ? size - sizeof args : 0;

  // The sound as a decoder delivers it: floats a little beyond full scale at most.
  std::vector<float> samples(soundBytes / 2);
  float loudest = 0.0f;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t value;
    std::memcpy(&value, data + sizeof args + 2 * i, sizeof value);
    samples[i] = value / 16384.0f;
    loudest = std::max(loudest, std::fabs(samples[i]));
  }
  // The peak export reads whatever the mix holds, NaN and infinities included.
  std::vector<float> rawFloats(soundBytes / sizeof(float));
  if (!rawFloats.empty()) std::memcpy(rawFloats.data(), data + sizeof args, rawFloats.size() * sizeof(float));
  checkPeak(rawFloats.data(), rawFloats.size());

  const int mixMs = args.mixMs % kLongestFuzzedMixMs + 1;
  const std::int64_t mixFrames = pace::mixFramesForMs(mixMs);
  QV_FUZZ_CHECK(mixFrames == std::int64_t{mixMs} * 441 / 10);
  // Exactly the mix's size, so a write past its end stops the fuzzer at once.
  const std::size_t mixFloats = static_cast<std::size_t>(2 * mixFrames);
  const std::unique_ptr<float[]> mix(new float[mixFloats]());

  const pace::DecodedSound sound{samples.data(), samples.size(), args.channels % 9u, args.rate};
  const pace::Placement placement{args.offsetMs, args.volumePerMille, args.cutMs, args.panPerMille, args.fadeMs};
  const pace::PlaceResult result = pace::placeSound(mix.get(), mixFrames, sound, placement);

  const unsigned channels = sound.channels == 0 ? 2 : sound.channels;
  const std::uint64_t sourceFrames = samples.size() / channels;
  QV_FUZZ_CHECK((result == pace::PlaceResult::TooShort) == (sourceFrames < 2));

  const double volume = std::fabs(args.volumePerMille / 1000.0);
  const double step = (sound.rate == 0 ? 44100.0 : static_cast<double>(sound.rate)) / 44100.0;
  const std::int64_t start = std::max<std::int64_t>(0, std::int64_t{args.offsetMs} * 44100 / 1000);
  const std::int64_t cut = args.cutMs > 0 ? std::int64_t{args.cutMs} * 44100 / 1000 : 0;
  const std::int64_t fade = std::int64_t{args.fadeMs > 0 ? args.fadeMs : 90} * 44100 / 1000;
  for (std::int64_t frame = 0; frame < mixFrames; ++frame) {
    const float left = mix[2 * frame];
    const float right = mix[2 * frame + 1];
    QV_FUZZ_CHECK(std::isfinite(left) && std::isfinite(right));
    if (left == 0.0f && right == 0.0f) continue;
    // Only from the offset on, only while two source frames remain, never past the cut
    // and its fade, and never louder than the sound at its volume (faded after the cut).
    QV_FUZZ_CHECK(result == pace::PlaceResult::Placed && frame >= start);
    const std::int64_t i = frame - start;
    QV_FUZZ_CHECK(static_cast<std::uint64_t>(static_cast<double>(i) * step) + 1 < sourceFrames);
    QV_FUZZ_CHECK(cut == 0 || i < cut + fade);
    double weight = 1.0;
    if (cut > 0 && i >= cut) weight = 1.0 - static_cast<double>(i - cut) / static_cast<double>(fade);
    const double bound = loudest * volume * weight * (1 + 1e-6) + 1e-30;
    QV_FUZZ_CHECK(std::fabs(left) <= bound && std::fabs(right) <= bound);
    // The balance law: a side panned fully away is silent; a centred mono sound is even.
    if (args.panPerMille >= 1000) QV_FUZZ_CHECK(left == 0.0f);
    if (args.panPerMille <= -1000) QV_FUZZ_CHECK(right == 0.0f);
    if (channels == 1 && args.panPerMille == 0) QV_FUZZ_CHECK(left == right);
  }
  checkPeak(mix.get(), mixFloats);

  // The blocked reverb's baseline loops give the frame-by-frame reference's results to the
  // bit; its wide loops agree within float rounding.
  if (mixFrames <= kLongestReverbFrames) {
    const pace::ReverbSettings settings{args.reverb[0], args.reverb[1], args.reverb[2], args.reverb[3],
                                        args.reverb[4]};
    std::vector<float> reference(mix.get(), mix.get() + mixFloats);
    std::vector<float> fast = reference;
    const bool referenceRan = pace::applyReverbReference(reference.data(), mixFrames, settings);
    QV_FUZZ_CHECK(pace::applyReverbUsing(pace::ReverbLoops::Baseline, fast.data(), mixFrames, settings) ==
                  referenceRan);
    for (const pace::ReverbLoops loops : {pace::ReverbLoops::Wide, pace::ReverbLoops::Widest}) {
      if (pace::reverbLoopsRun(loops)) checkWideReverb(loops, mix.get(), mixFrames, settings, reference, referenceRan);
    }
    // Settings that are not finite, or whose dry or wet gain overflows, are ignored.
    bool usable = true;
    for (float value : args.reverb) usable = usable && std::isfinite(value);
    usable = usable && std::isfinite(2.0f * std::max(0.0f, settings.dry)) && std::isfinite(3.0f * settings.wet);
    QV_FUZZ_CHECK(referenceRan == (settings.wet > 0.0f && usable));
    for (std::size_t k = 0; k < mixFloats; ++k) {
      QV_FUZZ_CHECK(sameOrBothNan(fast[k], reference[k]));
      // Whatever the settings, the mix stays finite: no bad number silences it.
      QV_FUZZ_CHECK(std::isfinite(fast[k]));
      if (!referenceRan) QV_FUZZ_CHECK(sameOrBothNan(fast[k], mix[k]));
    }
  }
  return 0;
}
