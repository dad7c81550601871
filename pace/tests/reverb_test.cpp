#include "reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace pace {
namespace {

// Music-like material: a few slow sines and a deterministic noise, different per side.
std::vector<float> material(std::int64_t frames) {
  std::vector<float> mix(2 * frames);
  std::uint32_t noise = 12345;
  for (std::int64_t f = 0; f < frames; ++f) {
    noise = noise * 1664525u + 1013904223u;
    const float n = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    mix[2 * f] = 0.4f * static_cast<float>((f % 97) - 48) / 48.0f + 0.2f * n;
    mix[2 * f + 1] = 0.3f * static_cast<float>((f % 211) - 105) / 105.0f - 0.1f * n;
  }
  return mix;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Within float rounding of the frame-by-frame form: each 224-frame stretch within 5e-5 of
// its own loudest reference sample plus a thousandth of the whole mix's loudest (a tail
// fading into the flushed range is judged by the mix's level, not its own). The wide
// loops round the damping recursion otherwise, and combs with a feedback near 1 carry each
// rounding round many times: about 1e-5 was measured at room 1 and damping 1.
::testing::AssertionResult withinRounding(const std::vector<float>& fast, const std::vector<float>& reference) {
  if (fast.size() != reference.size()) return ::testing::AssertionFailure() << "sizes differ";
  double loudest = 0.0;
  for (float value : reference) loudest = std::max(loudest, std::fabs(static_cast<double>(value)));
  const std::size_t stretch = 2 * kReverbCheckFrames;
  for (std::size_t start = 0; start < reference.size(); start += stretch) {
    const std::size_t end = std::min(reference.size(), start + stretch);
    double peak = 0.0;
    for (std::size_t i = start; i < end; ++i) peak = std::max(peak, std::fabs(static_cast<double>(reference[i])));
    const double tolerance = 5e-5 * (peak + 1e-3 * loudest);
    for (std::size_t i = start; i < end; ++i) {
      if (!(std::fabs(static_cast<double>(fast[i]) - reference[i]) <= tolerance)) {
        return ::testing::AssertionFailure() << "sample " << i << ": " << fast[i] << " against " << reference[i]
                                             << " (tolerance " << tolerance << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The blocked form's inner loops this processor runs, and how closely each must agree
// with the frame-by-frame form.
struct Loops {
  ReverbLoops loops;
  const char* name;
  bool toTheBit;
};
std::vector<Loops> loopsHere() {
  std::vector<Loops> loops{{ReverbLoops::Baseline, "baseline loops", true}};
  if (reverbLoopsRun(ReverbLoops::Wide)) loops.push_back({ReverbLoops::Wide, "wide loops", false});
  if (reverbLoopsRun(ReverbLoops::Widest)) loops.push_back({ReverbLoops::Widest, "widest loops", false});
  return loops;
}

::testing::AssertionResult agrees(const Loops& loops, const std::vector<float>& fast,
                                  const std::vector<float>& reference) {
  if (!loops.toTheBit) return withinRounding(fast, reference);
  if (sameBits(fast, reference)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the same bits";
}

TEST(Reverb, BlockedPassGivesTheFrameByFrameResults) {
  const struct {
    std::int64_t frames;
    ReverbSettings settings;
  } cases[] = {
      {20000, {0.5f, 0.3f, 0.5f, 0.5f, 1.0f}},
      {20000, {0.0f, 1.0f, 1.0f, 0.0f, 0.0f}},
      {20000, {1.0f, 0.7f, 0.2f, 1.0f, 0.35f}},
      {30011, {0.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
      {1117, {0.5f, 0.5f, 0.9f, 0.1f, 0.5f}},
      {225, {0.5f, 0.5f, 0.9f, 0.1f, 0.5f}},
      {3, {0.5f, 0.5f, 0.9f, 0.1f, 0.5f}},
      {9999, {-1.0f, 5.0f, 7.0f, -3.0f, 2.0f}},
  };
  for (const Loops& loops : loopsHere()) {
    SCOPED_TRACE(loops.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.frames << " frames, room " << c.settings.room);
      std::vector<float> reference = material(c.frames);
      std::vector<float> fast = reference;
      // Twice in a row: each call must start from empty delay lines.
      for (int call = 0; call < 2; ++call) {
        ASSERT_TRUE(applyReverbReference(reference.data(), c.frames, c.settings));
        ASSERT_TRUE(applyReverbUsing(loops.loops, fast.data(), c.frames, c.settings));
        EXPECT_TRUE(agrees(loops, fast, reference)) << "call " << call;
      }
    }
  }
}

// The mix's reverb runs the widest loops this processor has.
TEST(Reverb, TheWidestLoopsHereAreTheOnesUsed) {
  const ReverbSettings settings{0.5f, 0.3f, 0.5f, 0.5f, 1.0f};
  std::vector<float> used = material(5000);
  std::vector<float> widest = used;
  ASSERT_TRUE(applyReverb(used.data(), 5000, settings));
  ASSERT_TRUE(applyReverbUsing(loopsHere().back().loops, widest.data(), 5000, settings));
  EXPECT_TRUE(sameBits(used, widest));
}

TEST(Reverb, WetOfZeroOrBelowLeavesTheMixAsItWas) {
  for (float wet : {0.0f, -0.5f}) {
    SCOPED_TRACE(wet);
    const std::vector<float> before = material(3000);
    std::vector<float> mix = before;
    EXPECT_FALSE(applyReverb(mix.data(), 3000, {1.0f, wet, 0.5f, 0.5f, 1.0f}));
    EXPECT_TRUE(sameBits(mix, before));
  }
}

// Before the shortest comb returns anything (1116 frames) only the dry part is heard.
TEST(Reverb, DryGainRules) {
  const struct {
    float dry;
    float gain;
  } cases[] = {{0.5f, 1.0f}, {1.0f, 2.0f}, {-0.3f, 0.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dry);
    const std::vector<float> before = material(1116);
    std::vector<float> mix = before;
    ASSERT_TRUE(applyReverb(mix.data(), 1116, {c.dry, 0.8f, 0.5f, 0.5f, 1.0f}));
    for (std::size_t i = 0; i < mix.size(); ++i) ASSERT_EQ(mix[i], before[i] * c.gain) << "sample " << i;
  }
}

TEST(Reverb, AnImpulseReturnsAfterTheShortestCombAndWidthCrossesTheSides) {
  const std::int64_t frames = 6000;
  const struct {
    float width;
    bool rightHearsIt;
  } cases[] = {{1.0f, false}, {0.0f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<float> mix(2 * frames, 0.0f);
    mix[0] = 1.0f;
    ASSERT_TRUE(applyReverb(mix.data(), frames, {0.0f, 1.0f, 0.5f, 0.5f, c.width}));
    std::int64_t firstLeft = -1;
    for (std::int64_t f = 0; f < frames && firstLeft < 0; ++f)
      if (mix[2 * f] != 0.0f) firstLeft = f;
    EXPECT_EQ(firstLeft, 1116);
    bool rightSilent = true;
    for (std::int64_t f = 0; f < frames; ++f) {
      if (mix[2 * f + 1] != 0.0f) rightSilent = false;
      if (c.rightHearsIt) {
        ASSERT_EQ(mix[2 * f + 1], mix[2 * f]) << "frame " << f;
      }
    }
    EXPECT_EQ(rightSilent, !c.rightHearsIt);
  }
}

// Values worked out by hand from the definition, so that the blocked pass and the
// reference cannot agree on a wrong coefficient. An impulse of 1 in the left channel, dry
// 0, wet 1 (wet1 = 3), width 1 (wet2 = 0): every left comb stores x = 1 x 0.015 x 2 = 0.03
// at frame 0 and returns it first after its length; the four allpasses pass a sample
// straight through as -u each, so +u in all. Comb 1 (1116 frames) then stores
// memory x feedback with memory = 0.03 x (1 - damping'), damping' = 0.4 x damping, and
// returns that at frame 2232, then memory x damping' x feedback at 2233. At those two
// frames nothing else reaches the output: the delayed paths of the allpass chain from the
// other combs' first returns cancel at 2232 (+0.25 through 441 + 3 x 225 frames from comb
// 1, -0.25 through 675 frames from comb 7) and none is 2233 - length frames long.
TEST(Reverb, AnImpulseReturnsWithTheDefinedFeedbackAndDamping) {
  const struct {
    float room;
    float damping;
  } cases[] = {{0.5f, 0.5f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {0.25f, 0.75f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << " damping " << c.damping);
    const double feedback = 0.7 + 0.28 * c.room;
    const double damping = 0.4 * c.damping;
    const std::int64_t frames = 2300;
    std::vector<Loops> forms = loopsHere();
    forms.push_back({ReverbLoops::Baseline, "frame by frame", true});
    for (const Loops& form : forms) {
      const bool reference = &form == &forms.back();
      SCOPED_TRACE(form.name);
      std::vector<float> mix(2 * frames, 0.0f);
      mix[0] = 1.0f;
      const ReverbSettings settings{0.0f, 1.0f, c.room, c.damping, 1.0f};
      ASSERT_TRUE(reference ? applyReverbReference(mix.data(), frames, settings)
                            : applyReverbUsing(form.loops, mix.data(), frames, settings));
      EXPECT_NEAR(mix[2 * 1116], 0.09, 1e-7);
      EXPECT_NEAR(mix[2 * 2232], 0.09 * (1.0 - damping) * feedback, 1e-7);
      EXPECT_NEAR(mix[2 * 2233], 0.09 * (1.0 - damping) * damping * feedback, 1e-7);
      EXPECT_EQ(mix[2 * 2232 + 1], 0.0f);
    }
  }
}

// Also a dry or wet level whose gain overflows (2 x dry, 3 x wet): infinity times the
// silence of the other side is NaN.
TEST(Reverb, SettingsThatAreNotFiniteAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (int which = 0; which < 5; ++which) {
    for (const float bad : {nan, inf, -inf}) {
      SCOPED_TRACE(testing::Message() << "setting " << which << " = " << bad);
      float values[5] = {0.5f, 0.3f, 0.5f, 0.5f, 1.0f};
      values[which] = bad;
      const ReverbSettings settings{values[0], values[1], values[2], values[3], values[4]};
      const std::vector<float> before = material(3000);
      std::vector<float> fast = before;
      std::vector<float> reference = before;
      EXPECT_FALSE(applyReverb(fast.data(), 3000, settings));
      EXPECT_FALSE(applyReverbReference(reference.data(), 3000, settings));
      EXPECT_TRUE(sameBits(fast, before));
      EXPECT_TRUE(sameBits(reference, before));
    }
  }
  const ReverbSettings overflowing[] = {{0.5f, 3e38f, 0.5f, 0.5f, 1.0f}, {3e38f, 0.3f, 0.5f, 0.5f, 1.0f}};
  for (const ReverbSettings& settings : overflowing) {
    SCOPED_TRACE(testing::Message() << "dry " << settings.dry << " wet " << settings.wet);
    const std::vector<float> before = material(3000);
    std::vector<float> mix = before;
    EXPECT_FALSE(applyReverb(mix.data(), 3000, settings));
    EXPECT_TRUE(sameBits(mix, before));
  }
}

// Samples near the float limit overflow the combs (their gain is up to 50) and then
// fill the lines with infinities and NaN. Those outputs are written as 0, the lines are
// emptied, and the sound after them is reverberated again instead of silenced.
TEST(Reverb, LinesThatOverflowAreEmptiedAndTheMixGoesOn) {
  const float huge = std::numeric_limits<float>::max() / 4;
  const struct {
    const char* name;
    float level;
    ReverbSettings settings;
  } cases[] = {
      {"samples near the float limit", huge, {0.5f, 0.3f, 1.0f, 0.0f, 1.0f}},
      {"a wet level that overflows with loud samples", 1000.0f, {0.5f, 1e37f, 0.5f, 0.5f, 0.5f}},
      {"a dry level that overflows with loud samples", 10.0f, {1e38f, 0.3f, 0.5f, 0.5f, 0.5f}},
  };
  const std::int64_t frames = 40000;
  for (const Loops& loops : loopsHere()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << loops.name << ", " << c.name);
      std::vector<float> fast = material(frames);
      for (std::int64_t f = 0; f < 10000; ++f) fast[2 * f] *= c.level;
      std::vector<float> reference = fast;
      ASSERT_TRUE(applyReverbUsing(loops.loops, fast.data(), frames, c.settings));
      ASSERT_TRUE(applyReverbReference(reference.data(), frames, c.settings));
      EXPECT_TRUE(agrees(loops, fast, reference));
      for (std::size_t i = 0; i < fast.size(); ++i) ASSERT_TRUE(std::isfinite(fast[i])) << "sample " << i;
      int heard = 0;
      for (std::int64_t f = frames - 4000; f < frames; ++f) heard += fast[2 * f] != 0.0f;
      EXPECT_GT(heard, 3900) << "the end of the mix was silenced";
    }
  }
}

// Without flushing, the tail after a sound falls into subnormal floats, whose smallest
// values round back to themselves, so it never reaches zero and every later frame runs
// slowly. The caller's floating-point modes are its own and come back as they were.
TEST(Reverb, TheTailDecaysToZeroAndTheCallersModesAreKept) {
  for (const Loops& loops : loopsHere()) {
    SCOPED_TRACE(loops.name);
    const std::int64_t frames = 60 * 44100;
    std::vector<float> mix(2 * frames, 0.0f);
    for (std::int64_t f = 0; f < 4410; ++f) {
      mix[2 * f] = 0.5f * static_cast<float>(std::sin(f * 0.05));
      mix[2 * f + 1] = 0.5f * static_cast<float>(std::cos(f * 0.07));
    }
#if defined(__SSE2__)
    const unsigned before = _mm_getcsr();
#endif
    ASSERT_TRUE(applyReverbUsing(loops.loops, mix.data(), frames, {0.5f, 0.3f, 0.5f, 0.5f, 1.0f}));
#if defined(__SSE2__)
    const unsigned after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after & ~0x3fu, before & ~0x3fu) << "the modes (not the sticky exception flags) are restored";
#endif
    EXPECT_NE(mix[2 * 10000], 0.0f) << "the reverb sounds";
    int subnormal = 0, nonZero = 0;
    for (std::int64_t i = 2 * (frames - 44100); i < 2 * frames; ++i) {
      subnormal += std::fpclassify(mix[i]) == FP_SUBNORMAL;
      nonZero += mix[i] != 0.0f;
    }
    EXPECT_EQ(subnormal, 0);
    EXPECT_EQ(nonZero, 0);
  }
}

TEST(Reverb, RoomAndDampingAboveOneAreOne) {
  const std::vector<float> source = material(8000);
  std::vector<float> clamped = source;
  std::vector<float> atOne = source;
  applyReverb(clamped.data(), 8000, {0.5f, 0.5f, 3.0f, 9.0f, 0.5f});
  applyReverb(atOne.data(), 8000, {0.5f, 0.5f, 1.0f, 1.0f, 0.5f});
  EXPECT_TRUE(sameBits(clamped, atOne));
  std::vector<float> other = source;
  applyReverb(other.data(), 8000, {0.5f, 0.5f, 0.9f, 0.9f, 0.5f});
  EXPECT_FALSE(sameBits(other, atOne));
}

}  // namespace
}  // namespace pace
