/*
 * Tests the saved-mix writer: the header's fixed fields and chunk sizes, the order, terminators
 * and padding of the six INFO entries with their defaults, the float-to-16-bit conversion at its
 * clamping and truncation edges, the AVX2 loops against the plain loop, and writeWav's
 * piece-by-piece output and failure reporting through a recording sink.
 */
#include "wav_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "reverb.h"

namespace pace {
namespace {

// Little-endian readers matching the byte order the header is written in.
std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t read16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string text(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

TEST(WavHeader, FixedFieldsAndSizes) {
  const auto entries = infoEntriesFor(TagText{});
  // 2 * 44100 floats are one second of stereo, so the data chunk holds 176400 bytes.
  const std::vector<std::uint8_t> h = wavHeader(entries, 2 * 44100);
  // Offset 40 is the LIST chunk's size: 36 bytes come before LIST, then its 8-byte header, its
  // body and the 8-byte data header, hence 52 + list.
  const std::uint32_t list = read32(h, 40);
  ASSERT_EQ(h.size(), 52 + list);
  EXPECT_EQ(text(h, 0, 4), "RIFF");
  // The RIFF size excludes its own first 8 bytes: 52 + list - 8 plus the samples.
  EXPECT_EQ(read32(h, 4), 44 + list + 176400);
  EXPECT_EQ(text(h, 8, 8), "WAVEfmt ");
  EXPECT_EQ(read32(h, 16), 16u);
  EXPECT_EQ(read16(h, 20), 1);
  EXPECT_EQ(read16(h, 22), 2);
  EXPECT_EQ(read32(h, 24), 44100u);
  // Byte rate is 44100 frames of 4 bytes; block align is two channels of 2 bytes.
  EXPECT_EQ(read32(h, 28), 176400u);
  EXPECT_EQ(read16(h, 32), 4);
  EXPECT_EQ(read16(h, 34), 16);
  EXPECT_EQ(text(h, 36, 4), "LIST");
  EXPECT_EQ(text(h, 44, 4), "INFO");
  EXPECT_EQ(text(h, 44 + list, 4), "data");
  EXPECT_EQ(read32(h, 48 + list), 176400u);
}

// Each size counts the terminating zero but not the pad; a text of even length is
// followed by its zero and one pad byte.
TEST(WavHeader, InfoEntriesInOrderWithTerminatorsAndPadding) {
  // An empty title and a missing or empty artist fall back to the default text; the last case
  // checks that multibyte UTF-8 is counted in bytes.
  const struct {
    TagText tag;
    std::string title;
    std::string artist;
  } cases[] = {
      {{"ab", std::string("xyz")}, "ab", "xyz"},
      {{"abc", std::string("wxyz")}, "abc", "wxyz"},
      {{"", std::nullopt}, "Hollow Reach", "Hollow Reach"},
      {{"Only title", std::string("")}, "Only title", "Hollow Reach"},
      {{"\xc3\xa9t\xc3\xa9", std::string("\xe2\x99\xaa")}, "\xc3\xa9t\xc3\xa9", "\xe2\x99\xaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::vector<std::uint8_t> h = wavHeader(infoEntriesFor(c.tag), 8);
    const std::pair<std::string, std::string> expected[] = {
        {"INAM", c.title},        {"IART", c.artist},        {"IPRD", "Hollow Reach"},
        {"IGNR", "Hollow Reach"}, {"ISFT", "Hollow Reach"}, {"ICMT", "Made in Hollow Reach"},
    };
    // The first entry follows the 36 bytes before LIST, its 8-byte header and the 4-byte INFO id.
    std::size_t at = 48;
    for (const auto& [id, value] : expected) {
      SCOPED_TRACE(id);
      EXPECT_EQ(text(h, at, 4), id);
      const std::uint32_t size = read32(h, at + 4);
      EXPECT_EQ(size, value.size() + 1);
      EXPECT_EQ(text(h, at + 8, value.size()), value);
      EXPECT_EQ(h[at + 8 + value.size()], 0);
      // An even-length text plus its zero is odd, so one pad byte follows: "ab" takes 8 + 3 + 1 =
      // 12 bytes.
      const bool padded = value.size() % 2 == 0;
      if (padded) {
        EXPECT_EQ(h[at + 9 + value.size()], 0);
      }
      at += 8 + size + (padded ? 1 : 0);
    }
    // Walking every entry must land exactly where the LIST's size says the data chunk begins.
    EXPECT_EQ(at, 44 + read32(h, 40));
    EXPECT_EQ(text(h, at, 4), "data");
  }
}

TEST(PcmConversion, GainScalesThenClampsAndTruncatesTowardZero) {
  // Expected values follow x × gain / 1000 × 32767: 0.5 gives 16383.5, truncated to 16383; -1.0
  // gives -32767 while -1.5 clamps to -32768; NaN gives 0.
  const struct {
    float x;
    int gain;
    std::int16_t expected;
  } cases[] = {
      {1.5f, 1000, 32767},   {-1.5f, 1000, -32768}, {0.5f, 1000, 16383},  {-0.5f, 1000, -16383},
      {1.0f, 1000, 32767},   {-1.0f, 1000, -32767}, {2.0f, 500, 32767},   {1.0f, 500, 16383},
      {0.25f, -1000, -8191}, {1e30f, 1000, 32767},  {-1e30f, 1000, -32768}, {std::nanf(""), 1000, 0},
      {0.0f, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " gain " << c.gain);
    // A marker value, so a sample left unwritten would show.
    std::int16_t out = 0x5a5a;
    convertToPcm16(&c.x, 1, c.gain, &out);
    EXPECT_EQ(out, c.expected);
  }
}

// The AVX2 loops give every sample exactly as the plain loop does: values at and around
// each rounding and clamping edge, NaN, infinities, signed zeros and denormals, at gains
// that scale up, down, invert and overflow, in arrays whose lengths leave every tail.
TEST(PcmConversion, WideLoopsMatchThePlainLoop) {
  // The wide loops can only be compared where the processor runs them.
  if (!reverbLoopsRun(ReverbLoops::Wide)) GTEST_SKIP() << "no AVX2 here";
  std::vector<float> edges = {0.0f, -0.0f, 1e-45f, -1e-45f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f,
                              std::nanf(""), -std::nanf(""), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
  // Half-step increments sweep just past -1..1, landing on both sides of each truncation point.
  for (float f = -1.001f; f <= 1.001f; f += 1.0f / 65536.0f) edges.push_back(f);
  // Each k / 32767 lands on an output value and its float neighbours probe either side; the ends
  // -32769 and 32767 reach the clamps.
  for (int k = -32769; k <= 32768; k += 4096) {
    const float at = static_cast<float>(k) / 32767.0f;
    edges.insert(edges.end(), {at, std::nextafter(at, 2.0f), std::nextafter(at, -2.0f)});
  }
  // Gains scale up, down, to zero, invert, and at the int extremes push the scaled value far past
  // 16 bits.
  for (const int gain : {1000, 700, 1, -1000, 0, 999999, 2147483647, -2147483647 - 1}) {
    // Lengths cut off a different number of final samples, so each remainder a wide loop leaves
    // for its tail is run.
    for (const std::size_t length : {edges.size() - 3, edges.size() - 4, edges.size() - 5, edges.size() - 8, std::size_t{7}}) {
      // A piece may start anywhere in the mix and the output anywhere in its buffer.
      for (const std::size_t offset : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << "gain " << gain << ", " << length << " samples from " << offset);
        // The buffers start with different markers, so any slot written by only one loop, or
        // written before the offset, differs.
        std::vector<std::int16_t> plain(length + offset, 0x5a5a), wide(length + offset, -0x5a5a);
        convertToPcm16Plain(edges.data() + offset, length, gain, plain.data() + offset);
        convertToPcm16Wide(edges.data() + offset, length, gain, wide.data() + offset);
        ASSERT_EQ(std::vector<std::int16_t>(wide.begin() + offset, wide.end()),
                  std::vector<std::int16_t>(plain.begin() + offset, plain.end()));
        ASSERT_EQ(std::vector<std::int16_t>(wide.begin(), wide.begin() + offset),
                  std::vector<std::int16_t>(offset, -0x5a5a)) << "wrote before its output";
      }
    }
  }
}

class RecordingSink : public ByteSink {
public:
  // Refuses once failAfter writes have succeeded, and never when it is -1; otherwise records the
  // write's size and appends its bytes.
  bool write(const void* bytes, std::size_t count) override {
    if (failAfter >= 0 && writes.size() >= static_cast<std::size_t>(failAfter)) return false;
    writes.push_back(count);
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    all.insert(all.end(), b, b + count);
    return true;
  }
  int failAfter = -1;
  std::vector<std::size_t> writes;
  std::vector<std::uint8_t> all;
};

TEST(WavWriting, SamplesAreConvertedPieceByPieceNeverAsOneSecondCopy) {
  // Two and a half pieces: one header write, then three sample writes, the last half a piece.
  std::vector<float> mix(kSavePieceFloats * 5 / 2);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = std::sin(static_cast<float>(i) * 0.001f);
  const auto entries = infoEntriesFor(TagText{});
  RecordingSink sink;
  ASSERT_TRUE(writeWav(sink, entries, mix.data(), mix.size(), 700));

  std::vector<std::uint8_t> expected = wavHeader(entries, mix.size());
  std::vector<std::int16_t> pcm(mix.size());
  convertToPcm16(mix.data(), mix.size(), 700, pcm.data());
  const auto* pcmBytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
  expected.insert(expected.end(), pcmBytes, pcmBytes + pcm.size() * 2);
  EXPECT_EQ(sink.all, expected);
  ASSERT_EQ(sink.writes.size(), 4u);
  // Index 0 is the header; every later write holds at most one piece of 2-byte samples.
  for (std::size_t i = 1; i < sink.writes.size(); ++i) EXPECT_LE(sink.writes[i], kSavePieceFloats * 2);
}

TEST(WavWriting, AFailedWriteIsReported) {
  const std::vector<float> mix(kSavePieceFloats * 2, 0.1f);
  // Fails the header, the first or the second sample write; each must make writeWav return false.
  for (int failAfter : {0, 1, 2}) {
    SCOPED_TRACE(failAfter);
    RecordingSink sink;
    sink.failAfter = failAfter;
    EXPECT_FALSE(writeWav(sink, infoEntriesFor(TagText{}), mix.data(), mix.size(), 1000));
  }
  // An empty mix writes only the header and succeeds.
  RecordingSink empty;
  EXPECT_TRUE(writeWav(empty, infoEntriesFor(TagText{}), nullptr, 0, 1000));
  EXPECT_EQ(empty.writes.size(), 1u);
}

}  // namespace
}  // namespace pace
