// The hand-off files of a save as the game, another program or a damaged disk may leave
// them (qv_pace_path.tmp, qv_pace_tag.tmp), and the WAV file built from the tag text,
// read back the way a RIFF reader walks it. The input: two bytes of path length, two of
// tag length, four of gain per mille, four of a mix length for the header alone, the path
// and tag bytes, then the mix's floats.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "handoff_text.h"
#include "mix_math.h"
#include "tests/fuzzing/fuzz_support.h"
#include "wav_output.h"

namespace {

constexpr std::size_t kFixedBytes = 12;

class MemorySink : public pace::ByteSink {
public:
  std::vector<std::uint8_t> bytes;
  std::size_t failAfter = SIZE_MAX;  // bytes accepted before every write fails
  int writesAfterFailure = 0;
  bool failed = false;
  bool write(const void* data, std::size_t count) override {
    if (failed) ++writesAfterFailure;
    if (bytes.size() + count > failAfter) {
      failed = true;
      return false;
    }
    // Byte by byte: GCC 12 misreads a range insert as an overflow.
    const auto* begin = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(begin[i]);
    return true;
  }
};

std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
  QV_FUZZ_CHECK(at + 4 <= b.size());
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string_view textAt(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t count) {
  QV_FUZZ_CHECK(at + count <= b.size());
  return {reinterpret_cast<const char*>(b.data()) + at, count};
}

bool endsWithAnyOf(std::string_view text, std::string_view characters) {
  return !text.empty() && characters.find(text.back()) != std::string_view::npos;
}

void checkPath(std::string_view bytes) {
  const std::string path = pace::trimHandOffPath(bytes);
  QV_FUZZ_CHECK(pace::trimHandOffPath(path) == path);
  QV_FUZZ_CHECK(path.find('\0') == std::string::npos);
  QV_FUZZ_CHECK(!endsWithAnyOf(path, "\n\r "));
  // Only trailing line ends and spaces before the first zero went.
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  QV_FUZZ_CHECK(text.substr(0, path.size()) == path);
  QV_FUZZ_CHECK(text.find_first_not_of("\n\r ", path.size()) == std::string_view::npos);
}

pace::TagText checkTag(std::string_view bytes) {
  const pace::TagText tag = pace::splitTagText(bytes);
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  const std::size_t lineFeed = text.find('\n');
  QV_FUZZ_CHECK(tag.artist.has_value() == (lineFeed != std::string_view::npos));
  QV_FUZZ_CHECK(tag.title.find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
  QV_FUZZ_CHECK(!endsWithAnyOf(tag.title, "\r\n"));
  QV_FUZZ_CHECK(text.substr(0, tag.title.size()) == tag.title);
  QV_FUZZ_CHECK(text.substr(0, lineFeed).find_first_not_of("\r", tag.title.size()) == std::string_view::npos);
  if (tag.artist) {
    const std::string_view after = text.substr(lineFeed + 1);
    QV_FUZZ_CHECK(tag.artist->find('\0') == std::string::npos);
    QV_FUZZ_CHECK(!endsWithAnyOf(*tag.artist, "\r\n"));
    QV_FUZZ_CHECK(after.substr(0, tag.artist->size()) == *tag.artist);
    QV_FUZZ_CHECK(after.find_first_not_of("\r\n", tag.artist->size()) == std::string_view::npos);
  }
  // Split again from the kept parts, the tag is the same.
  if (tag.artist && !tag.artist->empty()) {
    const pace::TagText again = pace::splitTagText(tag.title + "\r\n" + *tag.artist + "\r\n");
    QV_FUZZ_CHECK(again.title == tag.title && again.artist == tag.artist);
  }
  return tag;
}

// Walks the file as a RIFF reader does; returns the offset of the samples.
std::size_t checkLayout(const std::vector<std::uint8_t>& file, const pace::TagText& tag, std::size_t floatCount,
                        bool samplesIncluded) {
  const std::uint32_t dataSize = static_cast<std::uint32_t>(2 * floatCount);
  QV_FUZZ_CHECK(textAt(file, 0, 4) == "RIFF" && textAt(file, 8, 4) == "WAVE");
  QV_FUZZ_CHECK(textAt(file, 12, 4) == "fmt " && read32(file, 16) == 16);
  QV_FUZZ_CHECK(textAt(file, 36, 4) == "LIST" && textAt(file, 44, 4) == "INFO");
  const std::uint32_t listSize = read32(file, 40);
  QV_FUZZ_CHECK(listSize % 2 == 0);
  const std::size_t listEnd = 44 + std::size_t{listSize};

  const std::string title = tag.title.empty() ? pace::kDefaultTagText : tag.title;
  const std::string artist = tag.artist && !tag.artist->empty() ? *tag.artist : pace::kDefaultTagText;
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"INAM", title},
      {"IART", artist},
      {"IPRD", pace::kDefaultTagText},
      {"IGNR", pace::kDefaultTagText},
      {"ISFT", pace::kDefaultTagText},
      {"ICMT", pace::kDefaultCommentText},
  };
  std::size_t at = 48;
  for (const auto& [id, value] : expected) {
    QV_FUZZ_CHECK(at % 2 == 0 && at + 8 <= listEnd);
    QV_FUZZ_CHECK(textAt(file, at, 4) == id);
    const std::uint32_t size = read32(file, at + 4);
    // The size counts the terminating zero, never the pad; a C-string reader gets the text.
    QV_FUZZ_CHECK(size == value.size() + 1);
    QV_FUZZ_CHECK(textAt(file, at + 8, value.size()) == value);
    QV_FUZZ_CHECK(textAt(file, at + 8 + value.size(), 1)[0] == '\0');
    at += 8 + size;
    if (size % 2 == 1) QV_FUZZ_CHECK(textAt(file, at++, 1)[0] == '\0');
  }
  QV_FUZZ_CHECK(at == listEnd);
  QV_FUZZ_CHECK(textAt(file, at, 4) == "data" && read32(file, at + 4) == dataSize);
  QV_FUZZ_CHECK(read32(file, 4) == 44 + listSize + dataSize);
  const std::size_t samples = at + 8;
  if (samplesIncluded) {
    QV_FUZZ_CHECK(file.size() == 8 + std::size_t{read32(file, 4)});
    QV_FUZZ_CHECK(file.size() == samples + dataSize);
  } else {
    QV_FUZZ_CHECK(file.size() == samples);
  }
  return samples;
}

// x * gain / 1000 * 32767, clamped to 16 bits and truncated toward zero; NaN is silence.
void checkSample(float x, int gainPerMille, std::int16_t written) {
  const double v = static_cast<double>(x) * (gainPerMille / 1000.0) * 32767.0;
  if (std::isnan(v)) {
    QV_FUZZ_CHECK(written == 0);
  } else if (v >= 32767.0) {
    QV_FUZZ_CHECK(written == 32767);
  } else if (v <= -32768.0) {
    QV_FUZZ_CHECK(written == -32768);
  } else {
    QV_FUZZ_CHECK(std::fabs(v - written) < 1.0 && std::fabs(static_cast<double>(written)) <= std::fabs(v));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::uint8_t fixed[kFixedBytes] = {};
  std::memcpy(fixed, data, size < kFixedBytes ? size : kFixedBytes);
  std::string_view rest = size > kFixedBytes ? qvfuzz::bytesOf(data + kFixedBytes, size - kFixedBytes)
                                             : std::string_view();
  // The glue reads at most these many bytes of each hand-off file.
  const std::size_t pathBytes = (fixed[0] | fixed[1] << 8) % (pace::kPathHandOffMaxBytes + 1);
  const std::size_t tagBytes = (fixed[2] | fixed[3] << 8) % (pace::kTagHandOffMaxBytes + 1);
  std::int32_t gain;
  std::memcpy(&gain, fixed + 4, sizeof gain);
  std::uint32_t headerFrames;
  std::memcpy(&headerFrames, fixed + 8, sizeof headerFrames);

  const std::string_view path = rest.substr(0, pathBytes);
  rest.remove_prefix(path.size());
  const std::string_view tagText = rest.substr(0, tagBytes);
  rest.remove_prefix(tagText.size());
  std::vector<float> mix(rest.size() / sizeof(float) / 2 * 2);
  if (!mix.empty()) std::memcpy(mix.data(), rest.data(), mix.size() * sizeof(float));

  checkPath(path);
  const pace::TagText tag = checkTag(tagText);
  const std::vector<pace::InfoEntry> entries = pace::infoEntriesFor(tag);

  // Any mix the exports allow, up to thirty minutes: the sizes stay exact in 32 bits.
  const std::size_t headerFloats =
      2 * static_cast<std::size_t>(headerFrames % (pace::mixFramesForMs(pace::kMaxMixMs) + 1));
  checkLayout(pace::wavHeader(entries, headerFloats), tag, headerFloats, false);

  MemorySink sink;
  QV_FUZZ_CHECK(pace::writeWav(sink, entries, mix.data(), mix.size(), gain));
  const std::size_t samples = checkLayout(sink.bytes, tag, mix.size(), true);
  for (std::size_t i = 0; i < mix.size(); ++i) {
    std::int16_t written;
    std::memcpy(&written, sink.bytes.data() + samples + 2 * i, sizeof written);
    checkSample(mix[i], gain, written);
  }

  // A sink that fails part-way: the save reports it and writes nothing more.
  MemorySink failing;
  failing.failAfter = sink.bytes.size() / 2;
  QV_FUZZ_CHECK(!pace::writeWav(failing, entries, mix.data(), mix.size(), gain));
  QV_FUZZ_CHECK(failing.failed && failing.writesAfterFailure == 0);
  return 0;
}
