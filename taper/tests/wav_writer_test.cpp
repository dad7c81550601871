/*
 * Checks the bytes and sizes of the WAV header, and checks through an in-memory sink how the
 * writer splits silence into bounded writes and leaves the header's data size alone until it is
 * refreshed.
 */
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "scripted_capture.h"

namespace taper {
namespace {

TEST(WavHeader, CanonicalBytesAtTheCaptureRate) {
  // 1000 frames of 4 bytes give the data size 4000, 0x0FA0, at offset 40.
  const auto h = wavHeader(1000, 44100);
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 0xC4, 0x0F, 0, 0,  // 4000 + 36
                                     'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                                     0x44, 0xAC, 0, 0,                       // 44100
                                     0x10, 0xB1, 0x02, 0,                    // 176400
                                     4, 0, 16, 0, 'd', 'a', 't', 'a', 0xA0, 0x0F, 0, 0};
  EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

TEST(WavHeader, SizesStayBelowFourGiBAtLongHighRateRecordings) {
  struct {
    std::uint64_t frames;
    std::uint32_t data;
  } cases[] = {
      {0, 0},
      // Four hours at 48 kHz fit exactly.
      {14400ull * 48000, static_cast<std::uint32_t>(14400ull * 48000 * 4)},
      // The largest count: with its header the file is 4 GiB - 4 bytes.
      {0x3FFFFFF4, 0xFFFFFFD0},
      // Beyond, the header keeps the largest whole-frame size instead of wrapping.
      {0x3FFFFFF5, 0xFFFFFFD0},
      {14400ull * 96000, 0xFFFFFFD0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    // The rate does not enter the size fields; 14400 * 96000 frames are 5,529,600,000 bytes,
    // beyond 32 bits, so the size is held at the largest.
    const auto h = wavHeader(c.frames, 96000);
    std::uint32_t riff, data;
    std::memcpy(&riff, h.data() + 4, 4);
    std::memcpy(&data, h.data() + 40, 4);
    EXPECT_EQ(data, c.data);
    // The RIFF size counts the 36 header bytes after its own field as well as the data.
    EXPECT_EQ(riff, c.data + 36);
  }
}

TEST(WavWriter, SilenceGoesOutInBoundedWritesAndTheHeaderCountsOnlyWhenRefreshed) {
  testing::MemorySink sink;
  WavWriter writer(sink, 48000);
  ASSERT_EQ(sink.bytes.size(), 44u);
  EXPECT_EQ(sink.u32At(40), 0u);
  // The 10001 frames go out as 4800, 4800 and 401, three appends after the header's one.
  writer.appendSilence(10001);
  EXPECT_EQ(sink.appends, 1 + 3);
  EXPECT_EQ(sink.largestAppend, 4800u * 4);
  const std::int16_t frames[4] = {1, 2, 3, 4};
  writer.appendFrames(frames, 2);
  EXPECT_EQ(writer.total(), 10003u);
  EXPECT_EQ(sink.u32At(40), 0u) << "the header changes only when refreshed";
  writer.refreshHeader();
  EXPECT_EQ(sink.u32At(40), 10003u * 4);
  EXPECT_EQ(sink.u32At(4), 10003u * 4 + 36);
  EXPECT_EQ(sink.frames(), 10003u);
  // Frame 10002 is the second of the two just appended, and its right channel holds 4.
  EXPECT_EQ(sink.sample(10002, 1), 4);
}

}  // namespace
}  // namespace taper
