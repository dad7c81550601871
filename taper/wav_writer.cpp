/*
 * Builds 44-byte WAV headers for 16-bit stereo PCM and writes a stream of frames through a sink.
 * The constructor puts a header with zero data first, frames and silence are appended after it,
 * and refreshHeader rewrites the header with the running frame count. A short append or a failed
 * rewrite sets failed_, after which appends do nothing, and the frame count is kept from passing
 * kMaxDataFrames.
 */
#include "wav_writer.h"

#include <algorithm>
#include <cstring>

namespace taper {

namespace {

// Writes little-endian, as WAV requires, whatever the host's byte order.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// A shared all-zero source as large as the largest write, so writing silence needs no buffer of
// its own.
const std::int16_t kZeroFrames[kMaxWriteFrames * 2] = {};

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint64_t frames, std::uint32_t sampleRate) {
  // Past the largest count (only a writer that was never stopped there), the largest
  // rather than a wrapped, tiny size.
  const auto dataBytes = static_cast<std::uint32_t>(std::min(frames, kMaxDataFrames) * kBytesPerFrame);
  std::array<std::uint8_t, kWavHeaderBytes> header{};
  std::uint8_t* h = header.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts everything after its own field: the remaining 36 header bytes plus the
  // data.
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
  if (sink_.append(header.data(), header.size()) != header.size()) failed_ = true;
}

void WavWriter::appendFrames(const std::int16_t* stereo, std::uint32_t frames) {
  if (failed_) return;
  // Clamps to the room left below kMaxDataFrames; at the limit frames becomes 0 and nothing is
  // written.
  frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kMaxDataFrames - total_));
  if (frames == 0) return;
  const std::size_t size = static_cast<std::size_t>(frames) * kBytesPerFrame;
  const std::size_t written = sink_.append(stereo, size);
  // Counts only the whole frames the sink took, so after a short write total_ matches the data
  // bytes in the file, rounded down to a frame.
  total_ += written / kBytesPerFrame;
  if (written != size) failed_ = true;
}

void WavWriter::appendSilence(std::uint64_t frames) {
  while (frames > 0 && !failed_ && !full()) {
    const auto chunk = static_cast<std::uint32_t>(frames < kMaxWriteFrames ? frames : kMaxWriteFrames);
    appendFrames(kZeroFrames, chunk);
    frames -= chunk;
  }
}

void WavWriter::refreshHeader() {
  const auto header = wavHeader(total_, sampleRate_);
  if (!sink_.rewriteHeader(header.data(), header.size())) failed_ = true;
}

}  // namespace taper
