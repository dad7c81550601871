/*
 * Builds little-endian RIFF/WAVE files in memory for tests and reads them back. makeWav writes a
 * 44-byte header (RIFF, a 16-byte fmt chunk, the data chunk's header) followed by interleaved
 * frames whose values come from the caller's function. writeBytes, writeText and readBytes move
 * whole files to and from disk. wavSamples walks the chunks of a file to pull out the data chunk's
 * 16-bit samples.
 */
#include "wav_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace pace_test {
namespace {

// Lowest byte first, the order RIFF stores every number in.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

std::vector<std::uint8_t> makeWav(unsigned rate, unsigned channels, std::size_t frames, SampleFormat format,
                                  const std::function<float(std::size_t, unsigned)>& sample) {
  const unsigned bytesPerSample = format == SampleFormat::Float32 ? 4 : 2;
  // Frames times channels times bytes per sample: 100 stereo float frames give 800.
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channels * bytesPerSample);
  std::vector<std::uint8_t> out;
  putTag(out, "RIFF");
  // The RIFF size counts everything after its own 8 bytes: 4 for WAVE, 24 for the fmt chunk, 8 for
  // the data chunk's header, then the samples.
  put32(out, 36 + dataBytes);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  // Format tag 3 marks IEEE float samples, 1 integer PCM.
  put16(out, format == SampleFormat::Float32 ? 3 : 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, rate);
  put32(out, rate * channels * bytesPerSample);
  put16(out, static_cast<std::uint16_t>(channels * bytesPerSample));
  put16(out, static_cast<std::uint16_t>(8 * bytesPerSample));
  putTag(out, "data");
  put32(out, dataBytes);
  for (std::size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      const float value = sample(f, c);
      if (format == SampleFormat::Float32) {
        std::uint32_t bits;
        // Copies the float's bit pattern into an integer so it can be written lowest byte first.
        std::memcpy(&bits, &value, 4);
        put32(out, bits);
      } else {
        // Scales -1..1 to about ±32767, truncating toward zero.
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767.0f)));
      }
    }
  }
  return out;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& path, const std::string& text) {
  writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::int16_t> wavSamples(const std::vector<std::uint8_t>& file) {
  // Chunks begin after the 12-byte RIFF header; each has a 4-byte id and a 4-byte little-endian
  // size.
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 |
                               static_cast<std::uint32_t>(file[at + 7]) << 24;
    if (std::memcmp(file.data() + at, "data", 4) == 0) {
      // A data chunk whose size runs past the file is cut to the bytes present, and an odd final
      // byte is dropped.
      std::vector<std::int16_t> samples(std::min<std::size_t>(size, file.size() - at - 8) / 2);
      std::memcpy(samples.data(), file.data() + at + 8, samples.size() * 2);
      return samples;
    }
    // An odd-sized chunk is followed by a pad byte, so a chunk of size 5 moves on by 14.
    at += 8 + size + (size & 1);
  }
  // A file without a data chunk gives no samples.
  return {};
}

}  // namespace pace_test
