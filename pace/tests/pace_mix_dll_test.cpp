// The offline mix through the built qv_pace.dll: sounds decoded by the bass.dll stand-in,
// placed, reverberated and saved; the saved file is read back here byte for byte (the
// Linux-side readers check it in test_wav_readers.py).

#include <cmath>
#include <string>
#include <vector>

#include "bass_api.h"
#include "pace_library.h"

namespace pace_test {
namespace {

namespace bass = pace::bass;

class PaceMix : public PaceLibrary {
protected:
  void SetUp() override {
    PaceLibrary::SetUp();
    ASSERT_EQ(ht_init(), 1) << ht_last_error();
  }
  std::vector<std::int16_t> save(int gain, const std::string& name = "out.wav") {
    writeText("qv_pace_path.tmp", name + "\n");
    EXPECT_EQ(ht_mix_save(gain), 1) << ht_last_error();
    return wavSamples(readBytes(name));
  }
};

std::vector<std::uint8_t> constantSound(unsigned rate, unsigned channels, std::size_t frames, float value) {
  return makeWav(rate, channels, frames, SampleFormat::Float32, [value](std::size_t, unsigned) { return value; });
}

TEST_F(PaceMix, MixLengthsAndTheirLimits) {
  const struct {
    int ms;
    int result;
    std::size_t frames;
  } cases[] = {{1000, 1, 44100}, {1, 1, 44}, {0, 0, 0}, {-5, 0, 0}, {1800001, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    ht_mix_free();
    EXPECT_EQ(ht_mix_begin(c.ms), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ht_last_error(), -5);
      writeText("qv_pace_path.tmp", "none.wav");
      EXPECT_EQ(ht_mix_save(1000), 0);
      EXPECT_EQ(GetFileAttributesA("none.wav"), INVALID_FILE_ATTRIBUTES) << "a failed save leaves no file";
      continue;
    }
    EXPECT_EQ(save(1000).size(), 2 * c.frames);
  }
}

TEST_F(PaceMix, FailuresOfPlacingSavingAndReverb) {
  const std::vector<std::uint8_t> sound = constantSound(44100, 2, 100, 0.5f);
  const int size = static_cast<int>(sound.size());
  EXPECT_EQ(ht_mix_add_memory(sound.data(), size, 0, 1000, 0), 0);
  EXPECT_EQ(ht_last_error(), -5);
  EXPECT_EQ(ht_mix_reverb(0.5f, 0.5f, 0.5f, 0.5f, 1.0f), 0);
  EXPECT_EQ(ht_mix_peak(), 0);

  ASSERT_EQ(ht_mix_begin(1000), 1);
  EXPECT_EQ(ht_mix_add_memory(sound.data(), 3, 0, 1000, 0), 0);
  EXPECT_EQ(ht_last_error(), -13);
  handOffSound("sound.wav", sound);
  EXPECT_EQ(ht_mix_add_memory(nullptr, size, 0, 1000, 0), 0) << "no bytes is never the hand-off file";
  EXPECT_EQ(ht_last_error(), -13);
  DeleteFileA("qv_pace_path.tmp");
  EXPECT_EQ(ht_mix_add(0, 1000, 0), 0);
  EXPECT_EQ(ht_last_error(), -4);
  writeText("qv_pace_path.tmp", "missing.ogg");
  EXPECT_EQ(ht_mix_add(0, 1000, 0), 0);
  EXPECT_EQ(ht_last_error(), bass::kErrorFileOpen);
  // BASS's code exactly as reported, even 0.
  failNext(pace_standin::kFailStreamCreate, 0);
  EXPECT_EQ(ht_mix_add_memory(sound.data(), size, 0, 1000, 0), 0);
  EXPECT_EQ(ht_last_error(), 0);
  // One frame is too short to place, and is no error.
  EXPECT_EQ(ht_mix_add_memory(sound.data(), 3, 0, 1000, 0), 0);
  const std::vector<std::uint8_t> oneFrame = constantSound(44100, 2, 1, 0.5f);
  EXPECT_EQ(ht_mix_add_memory(oneFrame.data(), static_cast<int>(oneFrame.size()), 0, 1000, 0), 0);
  EXPECT_EQ(ht_last_error(), -13);
  EXPECT_EQ(ht_mix_peak(), 0) << "failed placements leave the mix unchanged";
  EXPECT_EQ(channelCount(), 0) << "every decoding stream is freed";

  writeText("qv_pace_path.tmp", "no such folder\\out.wav");
  EXPECT_EQ(ht_mix_save(1000), 0);
  EXPECT_EQ(ht_last_error(), -6);
}

// Hand-off names are UTF-8 first; a name that is not UTF-8 is tried in the process code page.
TEST_F(PaceMix, SaveNamesInUtf8) {
  ASSERT_EQ(ht_mix_begin(10), 1);
  writeText("qv_pace_path.tmp", "r\xc3\xa9" "cit \xe2\x99\xaa.wav");
  ASSERT_EQ(ht_mix_save(1000), 1) << ht_last_error();
  EXPECT_NE(GetFileAttributesW(L"r\u00e9cit \u266a.wav"), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(L"r\u00e9cit \u266a.wav");
}

TEST_F(PaceMix, SaveNamesThatAreNotUtf8AreTakenInTheCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the name's byte 0xE9 means e-acute only in code page 1252";
  ASSERT_EQ(ht_mix_begin(10), 1);
  writeText("qv_pace_path.tmp", "r\xe9" "cit.wav");
  ASSERT_EQ(ht_mix_save(1000), 1) << ht_last_error();
  EXPECT_NE(GetFileAttributesW(L"r\u00e9cit.wav"), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(L"r\u00e9cit.wav");
}

TEST_F(PaceMix, AResampledMonoSoundLandsAtItsOffsetInBothChannels) {
  // 0.1 s at 48 kHz: placed over 4410 mix frames from frame 22050 (offset 500 ms).
  const std::vector<std::uint8_t> sound = constantSound(48000, 1, 4800, 0.5f);
  ASSERT_EQ(ht_mix_begin(1000), 1);
  ASSERT_EQ(ht_mix_add_memory(sound.data(), static_cast<int>(sound.size()), 500, 1000, 0), 1);
  EXPECT_EQ(ht_mix_peak(), 500);
  const std::vector<std::int16_t> samples = save(1000);
  ASSERT_EQ(samples.size(), 2u * 44100);
  EXPECT_EQ(samples[2 * 22049], 0);
  EXPECT_EQ(samples[2 * 22050], 16383);
  EXPECT_EQ(samples[2 * 22050 + 1], 16383);
  EXPECT_EQ(samples[2 * (22050 + 4409) + 1], 16383);
  EXPECT_EQ(samples[2 * (22050 + 4410)], 0);
}

TEST_F(PaceMix, FileAndMemoryPlacementsWithPanFadeAndThePeak) {
  const std::vector<std::uint8_t> sound = constantSound(44100, 2, 132300, 1.0f);
  handOffSound("full.wav", sound);
  ASSERT_EQ(ht_mix_begin(3000), 1);
  ASSERT_EQ(ht_mix_add(0, 1000, 0), 1);
  ASSERT_EQ(ht_mix_add_memory_pan(sound.data(), static_cast<int>(sound.size()), 0, 1000, 0, 500), 1);
  EXPECT_EQ(ht_mix_peak(), 2000);
  ASSERT_EQ(ht_mix_add_memory2(sound.data(), static_cast<int>(sound.size()), 2500, -1000, 100, -1000, 50), 1);
  const std::vector<std::int16_t> samples = save(500);
  // Left 1 + 0.5, right 1 + 1 at gain 0.5: no clipping.
  EXPECT_EQ(samples[2 * 10], 24575);
  EXPECT_EQ(samples[2 * 10 + 1], 32767);
  // From 2.5 s: the inverted sound, cut at 100 ms and panned fully left, takes 1.0 off
  // the left side only.
  const std::size_t at = 110250 + 100;
  EXPECT_EQ(samples[2 * at], 8191);
  EXPECT_EQ(samples[2 * at + 1], 32767);
  // The 50 ms fade after the cut (4410 + 2205 frames from 2.5 s).
  EXPECT_GT(samples[2 * (110250 + 4410 + 1000)], 0);
  EXPECT_EQ(samples[2 * (110250 + 4410 + 2205)], 24575);
}

TEST_F(PaceMix, ReverbWorksOnTheOpenMixAndWetZeroLeavesItUntouched) {
  const std::vector<std::uint8_t> click = constantSound(44100, 2, 2, 1.0f);
  ASSERT_EQ(ht_mix_begin(500), 1);
  ASSERT_EQ(ht_mix_add_memory(click.data(), static_cast<int>(click.size()), 0, 1000, 0), 1);
  const std::vector<std::int16_t> dry = save(1000, "dry.wav");
  EXPECT_EQ(ht_mix_reverb(2.0f, 0.0f, 1.0f, 0.0f, 1.0f), 1);
  EXPECT_EQ(save(1000, "still_dry.wav"), dry);
  EXPECT_EQ(ht_mix_reverb(0.5f, 1.0f, 0.8f, 0.2f, 1.0f), 1);
  const std::vector<std::int16_t> wet = save(1000, "wet.wav");
  EXPECT_EQ(wet[0], dry[0]) << "dry 0.5 keeps the direct sound at its level";
  for (std::size_t f = 1; f < 1116; ++f) ASSERT_EQ(wet[2 * f], 0) << f;
  EXPECT_NE(wet[2 * 1116], 0);
}

}  // namespace
}  // namespace pace_test
