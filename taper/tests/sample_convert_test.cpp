/*
 * Checks the two steps that bring a device's samples into the recorder's 16-bit stereo form:
 * describeFormat picks a SampleKind from the format tag, sub-format and bit width, and
 * convertPacket turns a packet of that kind into interleaved int16 left/right pairs. Both tests
 * walk a table of cases under SCOPED_TRACE, so a failed expectation names its case. The conversion
 * cases lay their input out as raw bytes with bytesOf from the scripted capture helpers.
 */
#include "sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "scripted_capture.h"

namespace taper {
namespace {

using testing::bytesOf;

// Passed as subFormat only by the extensible cases below; the other cases pass null.
constexpr std::uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The width can overrule the tag: a float tag with 16 bits reads as Int16, while a float tag with
// 64 bits, 8-bit pcm and zero channels all give Unsupported. The sample rate and channel count
// must pass through unchanged whatever the kind.
TEST(DescribeFormat, TagSubFormatAndWidthChooseTheConversion) {
  struct {
    const char* name;
    std::uint16_t tag;
    std::uint16_t channels;
    std::uint16_t bits;
    const std::uint8_t* subFormat;
    SampleKind expected;
  } cases[] = {
      {"float tag 32", kFormatTagFloat, 2, 32, nullptr, SampleKind::Float32},
      {"extensible float 32", kFormatTagExtensible, 6, 32, kFloatGuid, SampleKind::Float32},
      {"extensible pcm 32 is integer", kFormatTagExtensible, 2, 32, kPcmGuid, SampleKind::Int32},
      {"pcm 32 is integer", kFormatTagPcm, 2, 32, nullptr, SampleKind::Int32},
      {"float tag 64 is no float we know", kFormatTagFloat, 2, 64, nullptr, SampleKind::Unsupported},
      {"pcm 16", kFormatTagPcm, 2, 16, nullptr, SampleKind::Int16},
      {"float tag with 16 bits reads as 16-bit", kFormatTagFloat, 2, 16, nullptr, SampleKind::Int16},
      {"extensible pcm 24", kFormatTagExtensible, 2, 24, kPcmGuid, SampleKind::Int24},
      {"pcm 8", kFormatTagPcm, 2, 8, nullptr, SampleKind::Unsupported},
      {"no channels", kFormatTagPcm, 0, 16, nullptr, SampleKind::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureFormat format = describeFormat(c.tag, c.channels, 44100, c.bits, c.subFormat);
    EXPECT_EQ(format.kind, c.expected);
    EXPECT_EQ(format.sampleRate, 44100u);
    EXPECT_EQ(format.channels, c.channels);
  }
}

// Floats scale by 32767 and truncate toward zero (0.5 gives 16383, 0.99999 gives 32766) and clamp
// to ±32767. Int32 keeps its upper 16 bits with the sign (0x00010000 gives 1, -1 stays -1). Int24
// keeps its upper two bytes (FF 34 12 gives 0x1234). Mono fills both channels, and wider layouts
// keep only the first two channels.
TEST(ConvertPacket, EachWidthAndChannelLayout) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    const char* name;
    SampleKind kind;
    std::uint16_t channels;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int16_t> expected;
  } cases[] = {
      {"float clamps and truncates toward zero", SampleKind::Float32, 2,
       bytesOf<float>({1.5f, -1.0f, 0.5f, -0.5f, -3.0f, 0.99999f}),
       {32767, -32767, 16383, -16383, -32767, 32766}},
      {"float NaN is silence", SampleKind::Float32, 2, bytesOf<float>({nan, 0.25f}), {0, 8191}},
      {"float mono doubles", SampleKind::Float32, 1, bytesOf<float>({0.5f, -1.0f}), {16383, 16383, -32767, -32767}},
      {"float 5.1 keeps front left and right", SampleKind::Float32, 6,
       bytesOf<float>({0.5f, -0.5f, 1, 1, 1, 1, 0.25f, -0.25f, 1, 1, 1, 1}), {16383, -16383, 8191, -8191}},
      {"16-bit stereo", SampleKind::Int16, 2, bytesOf<std::int16_t>({1, -2, 32767, -32768}), {1, -2, 32767, -32768}},
      {"16-bit mono", SampleKind::Int16, 1, bytesOf<std::int16_t>({-5, 7}), {-5, -5, 7, 7}},
      {"32-bit shifts arithmetically", SampleKind::Int32, 2,
       bytesOf<std::int32_t>({0x7FFFFFFF, -1, 0x00010000, -0x10000}), {32767, -1, 1, -1}},
      {"32-bit 7.1", SampleKind::Int32, 8, bytesOf<std::int32_t>({0x10000, 0x20000, 9, 9, 9, 9, 9, 9}), {1, 2}},
      {"24-bit takes the upper two bytes", SampleKind::Int24, 2,
       {0xFF, 0x34, 0x12, 0x00, 0x00, 0x80, 0xAB, 0xFF, 0x7F, 0x11, 0x22, 0x33}, {0x1234, -32768, 32767, 0x3322}},
      {"24-bit mono", SampleKind::Int24, 1, {0x00, 0xFE, 0xFF}, {-2, -2}},
      {"unknown width is silence", SampleKind::Unsupported, 2, {1, 2, 3, 4}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureFormat format{48000, c.channels, c.kind};
    // The output is stereo, so each frame is two samples.
    const auto frames = static_cast<std::uint32_t>(c.expected.size() / 2);
    // The two extra 0x5A5A samples past the packet expose a write that runs over its end.
    std::vector<std::int16_t> out(c.expected.size() + 2, 0x5A5A);  // a call that writes too little shows
    convertPacket(format, c.bytes.data(), frames, out.data());
    out.resize(c.expected.size() + 2);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(out[c.expected.size()], 0x5A5A) << "wrote past the packet";
  }
}

}  // namespace
}  // namespace taper
