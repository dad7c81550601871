// The offline mix through the built qv_pace.dll: sounds decoded by the bass.dll stand-in,
// placed, reverberated and saved; the saved file is read back here byte for byte (the
// Linux-side readers check it in test_wav_readers.py).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "pace_library.h"

namespace pace_test {
namespace {

// BASS 2.4 and BASS_FX 2.4 values as their documentation gives them, written out here
// rather than taken from the header under test, so that a wrong number there fails here.
constexpr int BASS_ERROR_FILEOPEN = 2;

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
  // Each of these sets its own code over a different one left before it.
  EXPECT_EQ(ht_load(), 0);
  EXPECT_EQ(ht_last_error(), -4);
  EXPECT_EQ(ht_mix_reverb(0.5f, 0.5f, 0.5f, 0.5f, 1.0f), 0);
  EXPECT_EQ(ht_last_error(), -5);
  EXPECT_EQ(ht_load(), 0);
  writeText("qv_pace_path.tmp", "never.wav");
  EXPECT_EQ(ht_mix_save(1000), 0);
  EXPECT_EQ(ht_last_error(), -5);
  DeleteFileA("qv_pace_path.tmp");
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
  EXPECT_EQ(ht_last_error(), BASS_ERROR_FILEOPEN);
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

// The largest absolute 16-bit sample of a saved file at gain 1000, in the peak's per mille.
int savedPeakPerMille(const std::vector<std::int16_t>& samples) {
  int largest = 0;
  for (std::int16_t s : samples) largest = std::max(largest, std::abs(static_cast<int>(s)));
  return static_cast<int>(std::lround(largest * 1000.0 / 32767.0));
}

// A bad number from the game must neither silence the mix nor make the peak and the saved
// file disagree: a NaN reverb setting is ignored, and a NaN sample of a float sound is
// placed as silence, so the reverb after it still sounds to the end.
TEST_F(PaceMix, NoBadNumberSilencesTheMix) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::uint8_t> tone = makeWav(44100, 2, 44100, SampleFormat::Float32, [](std::size_t f, unsigned) {
    return 0.5f * static_cast<float>(std::sin(f * 0.0627));
  });
  const std::vector<std::uint8_t> withNan = makeWav(44100, 2, 44100, SampleFormat::Float32,
                                                    [nan](std::size_t f, unsigned) {
                                                      return f == 100 ? nan : 0.5f * static_cast<float>(std::sin(f * 0.0627));
                                                    });
  const struct {
    const char* name;
    const std::vector<std::uint8_t>* sound;
    float reverb[5];
    bool reverbApplies;
  } cases[] = {
      {"NaN room", &tone, {0.5f, 0.3f, nan, 0.5f, 1.0f}, false},
      {"NaN damping", &tone, {0.5f, 0.3f, 0.5f, nan, 1.0f}, false},
      {"NaN width", &tone, {0.5f, 0.3f, 0.5f, 0.5f, nan}, false},
      {"infinite wet", &tone, {0.5f, std::numeric_limits<float>::infinity(), 0.5f, 0.5f, 1.0f}, false},
      {"a NaN sample in the sound", &withNan, {0.5f, 0.3f, 0.5f, 0.5f, 1.0f}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ht_mix_begin(1000), 1);
    ASSERT_EQ(ht_mix_add_memory(c.sound->data(), static_cast<int>(c.sound->size()), 0, 1000, 0), 1);
    const std::vector<std::int16_t> before = save(1000, "before.wav");
    EXPECT_EQ(ht_mix_reverb(c.reverb[0], c.reverb[1], c.reverb[2], c.reverb[3], c.reverb[4]), 1);
    const int peak = ht_mix_peak();
    const std::vector<std::int16_t> after = save(1000, "after.wav");
    if (!c.reverbApplies) {
      EXPECT_EQ(after, before) << "the call is ignored";
    }
    EXPECT_NEAR(savedPeakPerMille(after), peak, 1);
    int heard = 0;
    for (std::size_t f = 40000; f < 44100; ++f) heard += after[2 * f] != 0;
    EXPECT_GT(heard, 4000) << "the end of the mix is silent";
  }
}

// Files in the working folder other than the hand-off files.
std::vector<std::wstring> folderFiles() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(L"*", &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L".." && name != L"qv_pace_path.tmp" && name != L"qv_pace_tag.tmp") {
      names.push_back(name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// A save replaces an earlier file of its name only once it is complete: when the
// replacing fails (here the earlier file is held open by a player), the earlier file is
// left byte for byte, no temporary file stays behind, and the code is this save's.
TEST_F(PaceMix, AFailedSaveLeavesTheEarlierRecordingAsItWas) {
  const std::vector<std::uint8_t> sound = constantSound(44100, 2, 4410, 0.5f);
  ASSERT_EQ(ht_mix_begin(200), 1);
  ASSERT_EQ(ht_mix_add_memory(sound.data(), static_cast<int>(sound.size()), 0, 1000, 0), 1);
  save(1000, "recording.wav");
  const std::vector<std::uint8_t> earlier = readBytes("recording.wav");

  ASSERT_EQ(ht_mix_begin(300), 1);
  HANDLE held = CreateFileW(L"recording.wav", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ht_mix_add_memory(sound.data(), 3, 0, 1000, 0), 0) << "a stale code first";
  EXPECT_EQ(ht_last_error(), -13);
  writeText("qv_pace_path.tmp", "recording.wav");
  EXPECT_EQ(ht_mix_save(1000), 0);
  EXPECT_EQ(ht_last_error(), -6);
  CloseHandle(held);
  EXPECT_EQ(readBytes("recording.wav"), earlier);
  EXPECT_EQ(folderFiles(), std::vector<std::wstring>{L"recording.wav"});

  // Once the file is free, the same save replaces it.
  EXPECT_EQ(save(1000, "recording.wav").size(), 2u * 13230);
  EXPECT_EQ(folderFiles(), std::vector<std::wstring>{L"recording.wav"});
}

// A placement decodes only what it places: up to the cut and its fade, or up to the mix's
// end; never a whole long sound (an hour-long track with a 5-second cut took 1.3 GB).
TEST_F(PaceMix, APlacementDecodesOnlyWhatItUses) {
  // 20 s of 44.1 kHz stereo float: 7 MB decoded whole.
  const std::vector<std::uint8_t> sound = constantSound(44100, 2, 20 * 44100, 0.5f);
  handOffSound("long.wav", sound);
  auto decoded = hook<pace_standin::Qword (*)()>("standin_decoded_bytes");
  const struct {
    const char* name;
    int mixMs;
    int offsetMs;
    int cutMs;
    double placedSeconds;
  } cases[] = {
      {"a cut of 100 ms and its 90 ms fade", 30000, 0, 100, 0.19},
      {"the last second of the mix", 10000, 9000, 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ht_mix_begin(c.mixMs), 1);
    const pace_standin::Qword before = decoded();
    ASSERT_EQ(ht_mix_add(c.offsetMs, 1000, c.cutMs), 1) << ht_last_error();
    const double bytes = static_cast<double>(decoded() - before);
    // What is placed, plus at most one request of 32768 bytes.
    EXPECT_LE(bytes, c.placedSeconds * 44100 * 8 + 32768);
    EXPECT_GE(bytes, c.placedSeconds * 44100 * 8);
    EXPECT_EQ(ht_mix_peak(), 500);
  }
}

}  // namespace
}  // namespace pace_test
