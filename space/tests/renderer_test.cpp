// The renderer through the device callback, offline: sounds loaded from memory, blocks
// delivered in chosen frame counts, output compared with the mixing arithmetic.

#include <gtest/gtest.h>

#include <cmath>

#include "engine.h"
#include "fixtures.h"
#include "space_api.h"

namespace space::testing {
namespace {

using RendererTest = Offline;

TEST_F(RendererTest, PanLawAtTheFourDirectionsAndTwoHeadings) {
  struct Case {
    const char* name;
    float yaw, x, y, z;
    float left, right;
  } cases[] = {
      {"yaw 0, right", 0, 1, 0, 0, 0.0f, 0.5f},
      {"yaw 0, left", 0, -1, 0, 0, 0.5f, 0.0f},
      {"yaw 0, ahead", 0, 0, 1, 0, 0.25f, 0.25f},
      {"yaw 0, behind", 0, 0, -1, 0, 0.25f, 0.25f},
      {"yaw 90, ahead of the world is right", 90, 0, 1, 0, 0.0f, 0.5f},
      {"yaw 90, +x is now behind", 90, 1, 0, 0, 0.25f, 0.25f},
      {"yaw -90, +y is left", -90, 0, 1, 0, 0.5f, 0.0f},
      {"at the listener", 0, 0, 0, 0, 0.25f, 0.25f},
      {"straight above", 0, 0, 0, 1, 0.25f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = emitterWith(constant(4096, 0.5f), true);
    ha_set_listener(0, 0, 0, c.yaw);
    ha_set_emitter_pos(id, c.x, c.y, c.z);
    const Stereo out = render(1024);
    EXPECT_NEAR(out.left[500], c.left, 1e-5f);
    EXPECT_NEAR(out.right[500], c.right, 1e-5f);
    ha_destroy_emitter(id);
  }
}

TEST_F(RendererTest, DistanceVolumeGroupAndMasterGains) {
  struct Case {
    const char* name;
    float distance, minDistance, maxDistance, volume;
    int group;
    float groupVolume, master;
    float expected;  // sum of both channels for a constant 0.5
  } cases[] = {
      {"at min distance", 1, 1, 50, 1, 0, 1, 1, 0.5f},
      {"twice min distance", 2, 1, 50, 1, 0, 1, 1, 0.25f},
      {"just inside max", 49.9f, 1, 50, 1, 0, 1, 1, 0.5f / 49.9f},
      {"exactly at max is silent", 50, 1, 50, 1, 0, 1, 1, 0.0f},
      {"min above max inside min", 55, 60, 50, 1, 0, 1, 1, 0.5f},
      {"negative volume is silent", 1, 1, 50, -1, 0, 1, 1, 0.0f},
      {"group 2 at half", 1, 1, 50, 1, 2, 0.5f, 1, 0.25f},
      {"group 4 plays at 1", 1, 1, 50, 1, 4, 0.1f, 1, 0.5f},
      {"group -1 plays at 1", 1, 1, 50, 1, -1, 0.1f, 1, 0.5f},
      {"master 0 silences", 1, 1, 50, 1, 0, 1, 0, 0.0f},
      {"master 2 doubles", 1, 1, 50, 0.5f, 0, 1, 2, 0.5f},
      {"gain below the threshold is silent", 1, 1, 50, 0.00009f, 0, 1, 1, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = emitterWith(constant(4096, 0.5f), true);
    ha_set_emitter_pos(id, 0, c.distance, 0);
    ha_set_emitter_range(id, c.minDistance, c.maxDistance);
    ha_set_emitter_volume(id, c.volume);
    ha_set_emitter_group(id, c.group);
    if (c.group >= 0 && c.group < 4) ha_set_group_volume(c.group, c.groupVolume);
    ha_set_group_volume(4, 0.0f);  // not a group: changes nothing
    ha_set_master_volume(c.master);
    const Stereo out = render(1024);
    EXPECT_NEAR(out.left[100] + out.right[100], c.expected, 1e-6f);
    ha_destroy_emitter(id);
    for (int g = 0; g < 4; ++g) ha_set_group_volume(g, 1.0f);
    ha_set_master_volume(1.0f);
  }
}

TEST_F(RendererTest, PitchClampsAndFramesPassedPerBlock) {
  struct Case {
    const char* name;
    float pitch;
    float framesPerBlock;  // 1024 x the clamped pitch, the fraction included
  } cases[] = {
      {"pitch 0 renders like 0.1", 0.0f, 1024 * 0.1f},
      {"pitch 0.1", 0.1f, 1024 * 0.1f},
      {"pitch 0.7", 0.7f, 1024 * 0.7f},
      {"pitch 1", 1.0f, 1024},
      {"pitch 1.5", 1.5f, 1536},
      {"pitch 4", 4.0f, 4096},
      {"pitch 10 renders like 4", 10.0f, 4096},
      {"negative pitch renders like 0.1", -3.0f, 1024 * 0.1f},
  };
  const float step = 1.0f / 16384.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = emitterWith(ramp(16384, step), true);
    ha_set_emitter_pitch(id, c.pitch);
    const Stereo out = render(3072);
    // Centred: each channel carries half. Each block starts where the one before would
    // have gone on: the ramp's value there tells how far the sound moved.
    EXPECT_NEAR(out.left[1024] * 2, c.framesPerBlock * step, 1e-6f);
    EXPECT_NEAR(out.left[2048] * 2, 2 * c.framesPerBlock * step, 1e-6f);
    ha_destroy_emitter(id);
  }
}

// A pitched sound runs on through the block edges: no sample drops to zero and none
// jumps, on a constant and on a sine, against the sine resampled exactly.
TEST_F(RendererTest, PitchedSoundsHaveNoSeamAtBlockEdges) {
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kHz = 200.0;
  std::vector<float> sine(48000);  // one second, whole cycles
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(0.5 * std::sin(kTwoPi * kHz * i / 48000.0));
  for (const float pitch : {0.1f, 0.5f, 0.7f, 1.3f, 4.0f}) {
    SCOPED_TRACE(pitch);
    const int flat = emitterWith(constant(48000, 0.5f));
    ha_set_emitter_pitch(flat, pitch);
    ha_set_emitter_pos(flat, -1, 0, 0);  // left only, gain 1
    const int wave = emitterWith(sine);
    ha_set_emitter_pitch(wave, pitch);
    ha_set_emitter_pos(wave, 1, 0, 0);  // right only
    const size_t frames = static_cast<size_t>(40000 / pitch) < 8 * 1024 ? static_cast<size_t>(40000 / pitch) : 8 * 1024;
    const Stereo out = render(frames);
    for (size_t k = 0; k < frames; ++k) {
      ASSERT_FLOAT_EQ(out.left[k], 0.5f) << "frame " << k;
      const double expected = 0.5 * std::sin(kTwoPi * kHz * (static_cast<double>(k) * pitch) / 48000.0);
      ASSERT_NEAR(out.right[k], expected, 2e-3) << "frame " << k;
    }
    ha_destroy_emitter(flat);
    ha_destroy_emitter(wave);
    mixer().restartBlock();
  }
}

TEST_F(RendererTest, PitchInterpolatesLinearlyBetweenFrames) {
  const int id = emitterWith(ramp(8192, 1.0f / 8192.0f), true);
  ha_set_emitter_pitch(id, 0.5f);
  const Stereo out = render(1024);
  for (int j : {0, 1, 2, 3, 101, 511})
    EXPECT_NEAR(out.left[j] * 2, (j * 0.5f) / 8192.0f, 1e-6f) << "frame " << j;
}

TEST_F(RendererTest, NonLoopingSoundEndsAcrossBlocks) {
  const int id = emitterWith(constant(1500, 0.5f));
  const Stereo first = render(1024);
  EXPECT_FLOAT_EQ(first.left[0], 0.25f);
  EXPECT_FLOAT_EQ(first.left[1023], 0.25f);
  EXPECT_EQ(ha_is_playing(id), 1);
  const Stereo second = render(1024);
  EXPECT_FLOAT_EQ(second.left[475], 0.25f);
  EXPECT_EQ(second.left[476], 0.0f);
  EXPECT_EQ(second.right[1023], 0.0f);
  EXPECT_EQ(ha_is_playing(id), 1);
  render(1024);
  EXPECT_EQ(ha_is_playing(id), 0);
}

TEST_F(RendererTest, LoopingSoundRestartsInTheBlockAfterItRanDry) {
  std::vector<float> sound = ramp(1500, 1.0f / 2048.0f);
  sound[0] = 0.75f;  // a marker at the start
  emitterWith(sound, true);
  const Stereo out = render(3 * 1024);
  EXPECT_FLOAT_EQ(out.left[1024 + 475] * 2, 1499.0f / 2048.0f);
  for (int j = 1024 + 476; j < 2048; ++j) ASSERT_EQ(out.left[j], 0.0f) << "frame " << j;
  EXPECT_FLOAT_EQ(out.left[2048] * 2, 0.75f);
  EXPECT_FLOAT_EQ(out.left[2049] * 2, 1.0f / 2048.0f);
}

// Short sounds are decoded once at load, long ones stream from the decoder: both must give
// the same frames, the same end and the same restart.
TEST_F(RendererTest, ShortAndLongSoundsPlayAndEndAlike) {
  for (size_t frames : {size_t{3000}, size_t{9 * 48000 + 300}}) {
    SCOPED_TRACE(frames);
    std::vector<float> sound(frames);
    for (size_t i = 0; i < frames; ++i) sound[i] = static_cast<float>(i % 1000) / 2000.0f + 0.01f;
    const int id = emitterWith(sound);
    const size_t blocks = (frames + 1023) / 1024;
    for (size_t block = 0; block < blocks; ++block) {
      if (frames > 8 * 48000) awaitStream(id);
      const Stereo out = render(1024);
      ASSERT_FLOAT_EQ(out.left[0] * 2, sound[block * 1024]) << "block " << block;
    }
    render(1024);
    EXPECT_EQ(ha_is_playing(id), 0);
    ha_play(id, 0);
    // A streamed sound played again is silent until a reader has read its first frames.
    if (frames > 8 * 48000) awaitStream(id);
    EXPECT_FLOAT_EQ(render(1024).left[5] * 2, sound[5]);
    ha_destroy_emitter(id);
    mixer().restartBlock();
  }
}

// The same bytes loaded into several emitters share one decoded sound: each must still
// play from its own position, outlive the others, and never be confused with other bytes
// of the same size.
TEST_F(RendererTest, EmittersLoadedWithTheSameBytesPlayIndependently) {
  const std::vector<float> sound = ramp(6000, 1.0f / 8192.0f);
  std::vector<float> other = sound;
  other[3000] += 1.0f / 8192.0f;  // one sample differs
  const int first = emitterWith(sound);
  ha_set_emitter_pos(first, -1, 0, 0);
  render(1024);
  const int second = emitterWith(sound);
  ha_set_emitter_pos(second, 1, 0, 0);
  const Stereo both = render(1024);
  EXPECT_FLOAT_EQ(both.left[5], sound[1024 + 5]);
  EXPECT_FLOAT_EQ(both.right[5], sound[5]);
  ha_destroy_emitter(first);
  EXPECT_FLOAT_EQ(render(1024).right[5], sound[1024 + 5]);
  const int third = emitterWith(other);
  ha_set_emitter_pos(third, -1, 0, 0);
  const Stereo after = render(3072);
  EXPECT_FLOAT_EQ(after.left[3000], other[3000]);
  EXPECT_NE(after.left[3000], sound[3000]);
  EXPECT_FLOAT_EQ(after.right[0], sound[2048]);
  (void)second;
}

// 16-bit sounds are kept as 16-bit after decoding; the way back to float must be exact,
// extremes included.
TEST_F(RendererTest, SixteenBitSoundsComeBackExactly) {
  const std::vector<int16_t> samples = {-32768, 32767, 1, -1, 0, 12345, -23456, 16384, 3, -7};
  std::vector<int16_t> sound;
  for (int i = 0; i < 300; ++i) sound.insert(sound.end(), samples.begin(), samples.end());
  const std::vector<unsigned char> wav = pcm16Wav(sound, 48000);
  const int id = ha_create_emitter();
  ASSERT_EQ(ha_load_memory(id, wav.data(), static_cast<int>(wav.size())), 1);
  ha_set_emitter_pos(id, 1, 0, 0);  // right only, gain 1
  ha_play(id, 0);
  const Stereo out = render(4096);
  for (size_t j = 0; j < sound.size(); ++j)
    ASSERT_EQ(out.right[j], static_cast<float>(sound[j]) / 32768.0f) << "frame " << j;
  EXPECT_EQ(out.right[sound.size()], 0.0f);
}

TEST_F(RendererTest, ChunkedCallbacksDeliverTheSameStream) {
  std::vector<float> sound = ramp(8000, 1.0f / 8000.0f);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{1023}, size_t{1025}, size_t{3000}}) {
    SCOPED_TRACE(chunk);
    const int id = emitterWith(sound);
    ha_set_emitter_pos(id, 0.3f, 0.4f, 0);
    const Stereo chunked = render(5000, chunk);
    ha_destroy_emitter(id);
    mixer().restartBlock();
    const int again = emitterWith(sound);
    ha_set_emitter_pos(again, 0.3f, 0.4f, 0);
    const Stereo whole = render(5000, 5000);
    ha_destroy_emitter(again);
    mixer().restartBlock();
    EXPECT_EQ(chunked.left, whole.left);
    EXPECT_EQ(chunked.right, whole.right);
  }
}

TEST_F(RendererTest, MixClipsToPlusMinusOne) {
  for (int i = 0; i < 3; ++i) emitterWith(constant(2048, 0.9f), true);
  const int negative = emitterWith(constant(2048, -0.9f), true);
  ha_set_emitter_pos(negative, -1, 0, 0);  // left only: -0.9 there, three times 0.45 centred
  const Stereo out = render(1024);
  EXPECT_EQ(out.right[10], 1.0f);
  EXPECT_NEAR(out.left[10], 3 * 0.45f - 0.9f, 1e-6f);
  for (int i = 0; i < 3; ++i) ha_set_emitter_volume(i, -1.0f);  // negative volumes are silent
  ha_set_emitter_volume(negative, 4.0f);
  const Stereo loud = render(1024);
  EXPECT_EQ(loud.left[10], -1.0f);
}

TEST_F(RendererTest, PausedEmittersHoldTheirPlaceAndStoppedOnesRewindOnPlay) {
  const int id = emitterWith(ramp(8192, 1.0f / 8192.0f), true);
  render(1024);
  ha_pause(id);
  const Stereo paused = render(1024);
  EXPECT_EQ(paused.left[5], 0.0f);
  EXPECT_EQ(ha_is_playing(id), 1);
  ha_resume(id);
  EXPECT_NEAR(render(1024).left[0] * 2, 1024.0f / 8192.0f, 1e-6f);
  ha_stop(id);
  EXPECT_EQ(ha_is_playing(id), 0);
  EXPECT_EQ(render(1024).left[5], 0.0f);
  ha_play(id, 1);
  EXPECT_NEAR(render(1024).left[5] * 2, 5.0f / 8192.0f, 1e-6f);
}

TEST_F(RendererTest, AirAbsorptionFiltersByDistanceAndCarriesItsState) {
  struct Case {
    const char* name;
    float distance;
    float normalised;
  } cases[] = {{"at the listener", 0.0f, 0.0f}, {"half range", 25.0f, 0.5f}, {"near the end", 49.5f, 0.99f}};
  ha_set_air_absorption(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = emitterWith(constant(4096, 1.0f), true);
    ha_set_emitter_pos(id, 0, c.distance, 0);
    ha_set_emitter_range(id, 100.0f, 50.0f);  // gain 1 at every distance, N from max 50
    const float p = std::exp((20000.0f - 17000.0f * c.normalised) * -6.2831855f / 48000.0f);
    const Stereo out = render(2048);
    float y = 0.0f;
    for (int j = 0; j < 2048; ++j) {
      y = p * y + (1.0f - p);
      ASSERT_NEAR(out.left[j] * 2, y, 1e-5f) << "frame " << j;
    }
    ha_destroy_emitter(id);
  }
}

// A click through an emitter with the reverb on: the direct sound at frame 0, then the
// shortest comb brings it back after 1422 frames on the left and 1445 on the right.
TEST_F(RendererTest, ReverbReturnsAClickAfterTheShortestCombOnEachSide) {
  std::vector<float> click(8192, 0.0f);
  click[0] = 1.0f;
  emitterWith(click);
  ha_set_reverb(1.0f, 0.5f, 0.0f);
  const Stereo out = render(4096);
  EXPECT_NEAR(out.left[0], 0.5f, 1e-6f);
  for (int j = 1; j < 1422; ++j) ASSERT_EQ(out.left[j], 0.0f) << "left frame " << j;
  for (int j = 1; j < 1445; ++j) ASSERT_EQ(out.right[j], 0.0f) << "right frame " << j;
  // send 0.15 (at the listener), input x 0.25, the comb sum x 0.25; each allpass turns u into -u.
  EXPECT_NEAR(out.left[1422], 0.15f * 0.25f * 0.25f, 1e-7f);
  EXPECT_NEAR(out.right[1445], 0.15f * 0.25f * 0.25f, 1e-7f);
  bool again = false;
  for (int j = 1423; j < 4096; ++j) again = again || out.left[j] != 0.0f;
  EXPECT_TRUE(again);
}

TEST_F(RendererTest, ReverbSendGrowsWithDistanceAndIgnoresDistanceGain) {
  struct Case {
    const char* name;
    float distance;
    float send;
  } cases[] = {{"at the listener", 0.0f, 0.15f}, {"half the range", 25.0f, 0.575f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mixer().clearReverb();
    mixer().restartBlock();
    std::vector<float> click(8192, 0.0f);
    click[0] = 1.0f;
    const int id = emitterWith(click);
    ha_set_emitter_pos(id, 0, c.distance, 0);
    ha_set_emitter_volume(id, 0.5f);
    ha_set_group_volume(0, 0.8f);
    ha_set_reverb(0.5f, 0.5f, 0.0f);
    const Stereo out = render(2048);
    EXPECT_NEAR(out.left[1422], c.send * 0.5f * 0.8f * 0.5f * 0.0625f, 1e-7f);
    ha_destroy_emitter(id);
  }
}

TEST_F(RendererTest, ReverbAtZeroLevelStandsStillAndResumesItsTail) {
  std::vector<float> click(8192, 0.0f);
  click[0] = 1.0f;
  const int id = emitterWith(click);
  ha_set_reverb(1.0f, 0.5f, 0.0f);
  render(1024);
  ha_set_reverb(0.0f, 0.5f, 0.0f);
  const Stereo quiet = render(2048);
  for (int j = 0; j < 2048; ++j) ASSERT_EQ(quiet.left[j], 0.0f);
  ha_stop(id);
  ha_set_reverb(2.0f, 0.5f, 0.0f);  // clamped to 1
  const Stereo resumed = render(1024);
  // The tail resumes where it stopped: frame 1422 of the tail is frame 398 now.
  EXPECT_NEAR(resumed.left[398], 0.15f * 0.0625f, 1e-7f);
}

TEST_F(RendererTest, CorruptFloatSamplesAndSettingsNeverReachTheOutput) {
  std::vector<float> corrupt = constant(3000, 0.25f);
  corrupt[10] = std::nanf("");
  corrupt[20] = INFINITY;
  corrupt[30] = -INFINITY;
  emitterWith(corrupt, true);
  const int healthy = emitterWith(constant(4096, 0.5f), true);
  ha_set_emitter_pos(healthy, 1, 0, 0);
  ha_set_air_absorption(1);
  ha_set_reverb(0.5f, std::nanf(""), std::nanf(""));
  ha_set_master_volume(1.0f);
  const Stereo out = render(8 * 1024);
  for (size_t j = 0; j < out.left.size(); ++j) {
    ASSERT_TRUE(std::isfinite(out.left[j]) && std::isfinite(out.right[j])) << "frame " << j;
  }
  EXPECT_GT(out.right[7 * 1024 + 100], 0.5f) << "the healthy emitter still plays";
}

TEST_F(RendererTest, MaxActiveSoundsIsClampedAndChangesNothingHeard) {
  EXPECT_EQ(ha_set_max_active_sounds(0), 1);
  EXPECT_EQ(ha_set_max_active_sounds(5000), 1024);
  EXPECT_EQ(ha_set_max_active_sounds(-4), 1);
  ha_set_max_active_sounds(1);
  for (int i = 0; i < 3; ++i) emitterWith(constant(2048, 0.1f), true);
  EXPECT_NEAR(render(1024).left[3], 0.15f, 1e-6f);
  ha_set_max_active_sounds(128);
}

}  // namespace
}  // namespace space::testing
