/*
 * Checks the mix arithmetic on small interleaved stereo buffers: how many frames a length in
 * milliseconds makes, how placeSound resamples, scales, pans, cuts and fades a decoded sound into
 * the mix, what sourceFramesNeeded promises and how mixPeakPerMille measures the result. Each
 * placement test builds a TestMix, wraps a vector with soundOf and checks single frames or the
 * whole buffer afterwards. Placement braces list offset ms, volume, cut ms, pan and fade ms in
 * that order, as the cases that vary one of them show.
 */
#include "mix_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace pace {
namespace {

// A mix with guard floats after its end, filled with a value no placement writes.
struct TestMix {
  // Every float past the 2 x frames of stereo holds the sentinel, so guardIntact catches a write
  // beyond the last frame.
  explicit TestMix(std::int64_t frames) : frames(frames), samples(2 * frames + kGuard, 0.0f) {
    for (int i = 0; i < kGuard; ++i) samples[2 * frames + i] = kSentinel;
  }
  float left(std::int64_t frame) const { return samples[2 * frame]; }
  float right(std::int64_t frame) const { return samples[2 * frame + 1]; }
  bool guardIntact() const {
    for (int i = 0; i < kGuard; ++i)
      if (samples[2 * frames + i] != kSentinel) return false;
    return true;
  }
  static constexpr int kGuard = 64;
  static constexpr float kSentinel = 12345.0f;
  std::int64_t frames;
  std::vector<float> samples;
};

std::vector<float> constantSound(std::size_t frames, unsigned channels, float value) {
  return std::vector<float>(frames * channels, value);
}

// Passes the count of floats, not frames: three floats in two channels are one and a half frames.
DecodedSound soundOf(const std::vector<float>& samples, unsigned channels, unsigned rate) {
  return DecodedSound{samples.data(), samples.size(), channels, rate};
}

TEST(MixLength, FramesAreMillisecondsTimesTheRateIntegerDivided) {
  const struct {
    int ms;
    std::int64_t frames;
  } cases[] = {{1000, 44100}, {1, 44}, {23, 1014}, {1800000, 79380000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // Frames are ms x 44100 / 1000 rounded down: 1 ms gives 44.1, so 44, and 23 ms gives 1014.3,
    // so 1014; 1800000 x 44100 is beyond 32 bits, yet the result is exact.
    EXPECT_EQ(mixFramesForMs(c.ms), c.frames);
  }
}

TEST(Placement, A48kMonoSoundIsResampledLinearlyFromItsOffsetIntoBothChannels) {
  std::vector<float> ramp(4800);
  for (std::size_t n = 0; n < ramp.size(); ++n) ramp[n] = 0.001f * static_cast<float>(n);
  TestMix mix(44100);
  // Offset 500 ms puts the first source frame at mix frame 22050, and volume 1000 keeps the ramp's
  // values as they are.
  ASSERT_EQ(placeSound(mix.samples.data(), mix.frames, soundOf(ramp, 1, 48000), {500, 1000, 0, 0, 0}),
            PlaceResult::Placed);
  EXPECT_EQ(mix.left(22049), 0.0f);
  // Frame 22050 + i reads the source at i x 48000 / 44100.
  const struct {
    int i;
    double sourcePosition;
  } points[] = {{0, 0.0}, {1, 48000.0 / 44100}, {441, 480.0}, {1000, 1000 * 48000.0 / 44100}};
  // At i = 441 the position is 441 x 48000 / 44100 = 480 exactly, so the frame holds 0.48.
  for (const auto& p : points) {
    SCOPED_TRACE(p.i);
    EXPECT_NEAR(mix.left(22050 + p.i), 0.001 * p.sourcePosition, 1e-6);
    EXPECT_EQ(mix.left(22050 + p.i), mix.right(22050 + p.i));
  }
  // The last source frame is only the end point of the final interpolation: i may reach
  // 4799 x 44100 / 48000 = 4409.08, so 4410 frames are placed.
  EXPECT_NE(mix.left(22050 + 4409), 0.0f);
  EXPECT_EQ(mix.left(22050 + 4410), 0.0f);
}

TEST(Placement, VolumeAndBalanceLaw) {
  const struct {
    int volume;
    int pan;
    float left;
    float right;
  } cases[] = {
      {1000, 0, 0.8f, 0.4f},     {500, 0, 0.4f, 0.2f},      {-1000, 0, -0.8f, -0.4f},
      {1000, 500, 0.4f, 0.4f},   {1000, -250, 0.8f, 0.3f},  {1000, -2000, 0.8f, 0.0f},
      {1000, 2000, 0.0f, 0.4f},  {2000, 1000, 0.0f, 0.8f},
  };
  // Volume scales per mille and may exceed 1000 or turn negative; a positive pan scales the left
  // by 1 - pan / 1000, a negative one the right, reaching zero beyond either end: pan -250 gives
  // right 0.4 x 0.75 = 0.3.
  std::vector<float> stereo;
  for (int n = 0; n < 100; ++n) stereo.insert(stereo.end(), {0.8f, 0.4f});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "volume " << c.volume << " pan " << c.pan);
    TestMix mix(1000);
    placeSound(mix.samples.data(), mix.frames, soundOf(stereo, 2, 44100), {0, c.volume, 0, c.pan, 0});
    EXPECT_FLOAT_EQ(mix.left(50), c.left);
    EXPECT_FLOAT_EQ(mix.right(50), c.right);
  }
}

TEST(Placement, CutHoldsFullLevelThenFadesLinearlyAndStops) {
  const auto sound = constantSound(2 * 44100, 1, 1.0f);
  const struct {
    int cutMs;
    int fadeMs;
    std::int64_t fadeFrames;
  } cases[] = {{1000, 0, 3969}, {1000, -5, 3969}, {1000, 10, 441}};
  // Frame 44100 + k gets 1 - k / F until k reaches F, where placing stops; a fade of 0 or below
  // gives F = 3969, 10 ms gives 441, so frame 44101 holds 1 - 1/441.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fade " << c.fadeMs);
    TestMix mix(3 * 44100);
    placeSound(mix.samples.data(), mix.frames, soundOf(sound, 1, 44100), {0, 1000, c.cutMs, 0, c.fadeMs});
    EXPECT_EQ(mix.left(44099), 1.0f);
    EXPECT_EQ(mix.left(44100), 1.0f);
    EXPECT_FLOAT_EQ(mix.left(44101), static_cast<float>(1.0 - 1.0 / c.fadeFrames));
    // Read on the right: the mono sound fills that channel and it fades too.
    EXPECT_FLOAT_EQ(mix.right(44100 + c.fadeFrames - 1), static_cast<float>(1.0 / c.fadeFrames));
    EXPECT_EQ(mix.left(44100 + c.fadeFrames), 0.0f);
  }
}

TEST(Placement, WithoutACutTheWholeSoundIsPlaced) {
  const auto sound = constantSound(100, 2, 0.25f);
  TestMix mix(1000);
  placeSound(mix.samples.data(), mix.frames, soundOf(sound, 2, 44100), {0, 1000, 0, 0, 0});
  // At the mix's own rate a 100-frame sound places 99 frames, since frame 99 would sit exactly on
  // the last source frame.
  EXPECT_EQ(mix.left(98), 0.25f);
  EXPECT_EQ(mix.left(99), 0.0f);
}

TEST(Placement, OffsetsAndTheMixEnd) {
  const auto sound = constantSound(2 * 44100, 2, 0.5f);
  const struct {
    const char* name;
    int offsetMs;
    std::int64_t firstFrame;  // -1: nothing placed
  } cases[] = {
      {"negative offset starts at 0", -300, 0},
      {"runs past the end and is cut at the last frame", 900, 39690},
      {"starts on the last frame", 999, 44055},
      {"beyond the end changes nothing", 1000, -1},
      {"far beyond", 2000000000, -1},
  };
  // In a 44100-frame mix 900 ms starts at 39690 and 999 ms at 44055 (999 x 44.1 rounded down);
  // from 1000 ms nothing lands, yet the call still reports Placed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMix mix(44100);
    EXPECT_EQ(placeSound(mix.samples.data(), mix.frames, soundOf(sound, 2, 44100), {c.offsetMs, 1000, 0, 0, 0}),
              PlaceResult::Placed);
    // A sound running past the last frame must stop there, not spill into the guard floats.
    EXPECT_TRUE(mix.guardIntact());
    if (c.firstFrame < 0) {
      EXPECT_EQ(mixPeakPerMille(mix.samples.data(), 2 * mix.frames), 0);
      continue;
    }
    if (c.firstFrame > 0) {
      EXPECT_EQ(mix.left(c.firstFrame - 1), 0.0f);
    }
    EXPECT_EQ(mix.left(c.firstFrame), 0.5f);
    EXPECT_EQ(mix.right(mix.frames - 1), 0.5f);
  }
}

TEST(Placement, SoundsShorterThanTwoFramesPlaceNothing) {
  const struct {
    std::vector<float> samples;
    unsigned channels;
  } cases[] = {{{}, 2}, {{0.5f}, 1}, {{0.5f, 0.5f, 0.5f}, 2}, {{1, 2, 3, 4, 5, 6}, 6}};
  // Only whole frames count, and one frame has nothing to interpolate towards, so the call reports
  // TooShort and leaves the mix silent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples.size());
    TestMix mix(100);
    EXPECT_EQ(placeSound(mix.samples.data(), mix.frames, soundOf(c.samples, c.channels, 44100), {}),
              PlaceResult::TooShort);
    EXPECT_EQ(mixPeakPerMille(mix.samples.data(), 2 * mix.frames), 0);
  }
}

TEST(Placement, ChannelsBeyondTheFirstTwoAreIgnored) {
  std::vector<float> sixChannels;
  for (int n = 0; n < 10; ++n) sixChannels.insert(sixChannels.end(), {0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f});
  TestMix mix(100);
  // The 0.9 channels would show up here if anything beyond the first two were mixed in.
  placeSound(mix.samples.data(), mix.frames, soundOf(sixChannels, 6, 44100), {});
  EXPECT_FLOAT_EQ(mix.left(3), 0.1f);
  EXPECT_FLOAT_EQ(mix.right(3), 0.2f);
}

TEST(Placement, SamplesThatAreNotFiniteArePlacedAsSilenceAndTheMixStaysFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  const struct {
    const char* name;
    std::vector<float> mono;
    int volume;
    int placements;
    std::vector<float> expected;  // the first frames of the left channel
  } cases[] = {
      {"NaN and infinities", {0.5f, nan, 0.25f, inf, -inf, 0.5f, 0.5f}, 1000, 1, {0.5f, 0.0f, 0.25f, 0.0f, 0.0f, 0.5f}},
      // The difference of two huge samples of opposite sign overflows (it is taken in
      // float), and infinity times the fraction 0 is NaN.
      {"a difference that overflows", {big, -big, 0.5f, 0.5f}, 1000, 1, {0.0f, -big, 0.5f}},
      {"a volume that overflows", {big, 0.5f, 0.5f}, 2000, 1, {0.0f, 1.0f}},
      {"sums that overflow", {big, -big, 0.5f, 0.5f}, 1000, 2, {0.0f, -big, 1.0f}},
  };
  // Frame 0 of the overflowing difference is big plus infinity times 0, NaN, placed as 0; in the
  // sums case -big is added twice and the frame keeps -big instead of becoming infinite.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMix mix(100);
    for (int n = 0; n < c.placements; ++n) {
      ASSERT_EQ(placeSound(mix.samples.data(), mix.frames, soundOf(c.mono, 1, 44100), {0, c.volume, 0, 0, 0}),
                PlaceResult::Placed);
    }
    for (std::size_t f = 0; f < c.expected.size(); ++f) {
      EXPECT_EQ(mix.left(static_cast<std::int64_t>(f)), c.expected[f]) << "frame " << f;
    }
    for (std::int64_t i = 0; i < 2 * mix.frames; ++i) ASSERT_TRUE(std::isfinite(mix.samples[i])) << i;
  }
}

// Placing only the frames sourceFramesNeeded names gives the mix of placing the whole
// sound, bit for bit; a frame fewer changes it wherever the sound does not end first.
TEST(Placement, OnlyTheFramesThePlacementReadsAreNeeded) {
  const struct {
    const char* name;
    unsigned rate;
    unsigned channels;
    std::int64_t mixFrames;
    Placement placement;
    bool endsBeforeTheSound;  // the cut or the mix's end comes before the sound's end
  } cases[] = {
      {"cut and default fade", 44100, 2, 44100, {100, 1000, 200, 0, 0}, true},
      {"cut and a fade of its own, 48 kHz", 48000, 1, 44100, {0, 700, 150, 0, 40}, true},
      {"22.05 kHz up to the mix's end", 22050, 2, 30000, {0, 1000, 0, 0, 0}, true},
      {"an odd rate running past the mix's end", 37813, 1, 20000, {300, 1000, 0, 0, 0}, true},
      {"a cut beyond the sound's end", 44100, 2, 88200, {0, 1000, 1900, 0, 0}, false},
      {"starting past the mix's end", 44100, 2, 1000, {5000, 1000, 0, 0, 0}, false},
  };
  std::vector<float> whole(2 * 44100 * 2);
  // sin(0.37 n) differs frame to frame, so losing any placed frame changes the mix.
  for (std::size_t n = 0; n < whole.size(); ++n) whole[n] = static_cast<float>(std::sin(0.37 * n));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count may exceed the 88200 stereo or 176400 mono frames there are, hence the min below.
    const std::uint64_t needed = sourceFramesNeeded(c.mixFrames, c.rate, c.placement);
    ASSERT_GE(needed, 2u);
    TestMix full(c.mixFrames), part(c.mixFrames), less(c.mixFrames);
    placeSound(full.samples.data(), full.frames, soundOf(whole, c.channels, c.rate), c.placement);
    const std::size_t partFloats = std::min<std::size_t>(whole.size(), needed * c.channels);
    const std::vector<float> head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(partFloats));
    placeSound(part.samples.data(), part.frames, soundOf(head, c.channels, c.rate), c.placement);
    EXPECT_EQ(std::memcmp(full.samples.data(), part.samples.data(), full.samples.size() * sizeof(float)), 0);
    if (c.endsBeforeTheSound) {
      EXPECT_LT(needed * c.channels, whole.size()) << "the sound is not needed whole";
      // Two frames fewer (one is a margin for rounding) lose the last frame placed.
      const std::vector<float> shorter(head.begin(), head.end() - 2 * c.channels);
      placeSound(less.samples.data(), less.frames, soundOf(shorter, c.channels, c.rate), c.placement);
      EXPECT_NE(std::memcmp(full.samples.data(), less.samples.data(), full.samples.size() * sizeof(float)), 0);
    }
  }
}

TEST(Peak, LargestAbsoluteSampleOfEitherChannelTimes1000) {
  const struct {
    std::vector<float> samples;
    int peak;
  } cases[] = {
      {{}, 0}, {{0.0f, 0.0f}, 0}, {{0.25f, -0.75f}, 750}, {{1.0f, 0.5f}, 1000}, {{2.0f, -1.9999f}, 2000},
      {{1e30f, 0.0f}, 2147483647}, {{std::nanf(""), 0.5f}, 500},
  };
  // The count is in floats; 1e30 x 1000 saturates at the largest int, and a NaN is passed over,
  // leaving 500 from the 0.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    EXPECT_EQ(mixPeakPerMille(c.samples.data(), c.samples.size()), c.peak);
  }
}

TEST(Peak, TwoFullScaleSoundsAtOneOffsetAddUpWithoutLimiting) {
  const auto sound = constantSound(1000, 2, 1.0f);
  TestMix mix(2000);
  placeSound(mix.samples.data(), mix.frames, soundOf(sound, 2, 44100), {10, 1000, 0, 0, 0});
  placeSound(mix.samples.data(), mix.frames, soundOf(sound, 2, 44100), {10, 1000, 0, 0, 0});
  // Both start at 10 ms, frame 441, where their 1.0 samples add to 2.0 with no limiting, giving
  // 2000.
  EXPECT_EQ(mixPeakPerMille(mix.samples.data(), 2 * mix.frames), 2000);
}

}  // namespace
}  // namespace pace
