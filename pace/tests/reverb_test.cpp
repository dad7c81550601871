#include "reverb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

TEST(Reverb, BlockedPassGivesTheFrameByFrameResultsToTheBit) {
  const struct {
    std::int64_t frames;
    ReverbSettings settings;
  } cases[] = {
      {20000, {0.5f, 0.3f, 0.5f, 0.5f, 1.0f}},
      {20000, {0.0f, 1.0f, 1.0f, 0.0f, 0.0f}},
      {20000, {1.0f, 0.7f, 0.2f, 1.0f, 0.35f}},
      {1117, {0.5f, 0.5f, 0.9f, 0.1f, 0.5f}},
      {225, {0.5f, 0.5f, 0.9f, 0.1f, 0.5f}},
      {3, {0.5f, 0.5f, 0.9f, 0.1f, 0.5f}},
      {9999, {-1.0f, 5.0f, 7.0f, -3.0f, 2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, room " << c.settings.room);
    std::vector<float> reference = material(c.frames);
    std::vector<float> fast = reference;
    // Twice in a row: each call must start from empty delay lines.
    for (int call = 0; call < 2; ++call) {
      ASSERT_TRUE(applyReverbReference(reference.data(), c.frames, c.settings));
      ASSERT_TRUE(applyReverb(fast.data(), c.frames, c.settings));
      EXPECT_TRUE(sameBits(reference, fast)) << "call " << call;
    }
  }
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
