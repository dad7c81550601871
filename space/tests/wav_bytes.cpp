/*
 * Builds mono RIFF WAV files in memory for tests: a 44-byte header of RIFF, fmt and data chunks
 * written as little-endian fields, followed by the raw sample bytes. floatWav and pcm16Wav differ
 * only in the format tag and sample width they pass to the shared builder.
 */
#include "wav_bytes.h"

namespace space::testing {

namespace {

void put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void putTag(std::vector<unsigned char>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(tag[i]));
}

std::vector<unsigned char> wav(const void* data, size_t bytes, uint16_t format, uint16_t bits, int rate) {
  std::vector<unsigned char> out;
  putTag(out, "RIFF");
  // The RIFF size counts everything after its own 8 bytes: 4 for WAVE, 24 for the fmt chunk, 8 for
  // the data chunk header, plus the samples.
  put32(out, static_cast<uint32_t>(36 + bytes));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, format);
  put16(out, 1);
  put32(out, static_cast<uint32_t>(rate));
  put32(out, static_cast<uint32_t>(rate) * bits / 8);
  put16(out, bits / 8);
  put16(out, bits);
  putTag(out, "data");
  put32(out, static_cast<uint32_t>(bytes));
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) out.push_back(p[i]);
  return out;
}

}  // namespace

std::vector<unsigned char> floatWav(const std::vector<float>& samples, int rate) {
  return wav(samples.data(), samples.size() * sizeof(float), 3, 32, rate);
}

std::vector<unsigned char> pcm16Wav(const std::vector<int16_t>& samples, int rate) {
  return wav(samples.data(), samples.size() * sizeof(int16_t), 1, 16, rate);
}

}  // namespace space::testing
