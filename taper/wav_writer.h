#pragma once
// The recording's WAV file: a canonical 44-byte PCM header (16-bit stereo at the capture
// rate) followed by the frames, with the header's sizes refreshed while recording so
// that a file left by a killed recorder still opens and plays up to the last refresh.

#include <array>
#include <cstddef>
#include <cstdint>

namespace taper {

constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::uint32_t kBytesPerFrame = 4;
// Zero frames and mixed chunks go out in writes of at most this many frames.
constexpr std::uint32_t kMaxWriteFrames = 4800;

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint64_t frames, std::uint32_t sampleRate);

// The most frames the file holds: the data size and the RIFF size (data + 36) are 32-bit
// fields, and the whole file stays within 4 GiB - 1 bytes, the largest file FAT32 (most
// USB sticks) can hold. Rates above about 74.5 kHz reach it before the time limit; the
// recording then ends there as finished, so the header always tells the truth.
constexpr std::uint64_t kMaxDataFrames = (0xFFFFFFFFull - kWavHeaderBytes) / kBytesPerFrame;

// Where the bytes go: a file in the program, memory in tests.
class WavSink {
 public:
  virtual ~WavSink() = default;
  // Appends at the end of the file; returns how many bytes reached it (fewer than size
  // when the write failed, a full disk for one).
  virtual std::size_t append(const void* bytes, std::size_t size) = 0;
  // Writes the header at offset 0 and returns to the end of the file; false on failure.
  virtual bool rewriteHeader(const std::uint8_t* header, std::size_t size) = 0;
};

// Counts only frames that reached the file whole. After a failed write nothing more is
// written, so the header, refreshed for total(), describes exactly what the file holds.
class WavWriter {
 public:
  // Writes the header with zero sizes.
  WavWriter(WavSink& sink, std::uint32_t sampleRate);

  // Appends interleaved stereo frames in one write; at most up to kMaxDataFrames.
  void appendFrames(const std::int16_t* stereo, std::uint32_t frames);
  // Appends zero frames in writes of at most kMaxWriteFrames.
  void appendSilence(std::uint64_t frames);
  void refreshHeader();

  std::uint64_t total() const { return total_; }
  std::uint32_t sampleRate() const { return sampleRate_; }
  // A write or a header rewrite failed.
  bool failed() const { return failed_; }
  // The data chunk holds all the frames its size field can count.
  bool full() const { return total_ >= kMaxDataFrames; }

 private:
  WavSink& sink_;
  std::uint64_t total_ = 0;
  std::uint32_t sampleRate_;
  bool failed_ = false;
};

}  // namespace taper
