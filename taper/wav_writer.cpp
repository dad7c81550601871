#include "wav_writer.h"

#include <cstring>

namespace taper {

namespace {

// The largest data size whose RIFF size (data + 36) still fits in 32 bits, rounded down
// to whole frames. Past about 4 GiB (possible only at rates above about 74.5 kHz within
// the time limit) the header holds this instead of a wrapped, tiny size, so readers
// still play the first 4 GiB rather than a few seconds.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFD8u;

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

const std::int16_t kZeroFrames[kMaxWriteFrames * 2] = {};

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint64_t frames, std::uint32_t sampleRate) {
  std::uint64_t dataBytes64 = frames * kBytesPerFrame;
  if (frames > kMaxDataBytes / kBytesPerFrame) dataBytes64 = kMaxDataBytes;
  const auto dataBytes = static_cast<std::uint32_t>(dataBytes64);
  std::array<std::uint8_t, kWavHeaderBytes> header{};
  std::uint8_t* h = header.data();
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, dataBytes + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 2);
  put32(h + 24, sampleRate);
  put32(h + 28, sampleRate * kBytesPerFrame);
  put16(h + 32, kBytesPerFrame);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataBytes);
  return header;
}

WavWriter::WavWriter(WavSink& sink, std::uint32_t sampleRate) : sink_(sink), sampleRate_(sampleRate) {
  const auto header = wavHeader(0, sampleRate_);
  sink_.append(header.data(), header.size());
}

void WavWriter::appendFrames(const std::int16_t* stereo, std::uint32_t frames) {
  if (frames == 0) return;
  sink_.append(stereo, static_cast<std::size_t>(frames) * kBytesPerFrame);
  total_ += frames;
}

void WavWriter::appendSilence(std::uint64_t frames) {
  while (frames > 0) {
    const auto chunk = static_cast<std::uint32_t>(frames < kMaxWriteFrames ? frames : kMaxWriteFrames);
    appendFrames(kZeroFrames, chunk);
    frames -= chunk;
  }
}

void WavWriter::refreshHeader() {
  const auto header = wavHeader(total_, sampleRate_);
  sink_.rewriteHeader(header.data(), header.size());
}

}  // namespace taper
