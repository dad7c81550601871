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

// Where the bytes go: a file in the program, memory in tests.
class WavSink {
 public:
  virtual ~WavSink() = default;
  // Appends at the end of the file.
  virtual void append(const void* bytes, std::size_t size) = 0;
  // Writes the header at offset 0 and returns to the end of the file.
  virtual void rewriteHeader(const std::uint8_t* header, std::size_t size) = 0;
};

class WavWriter {
 public:
  // Writes the header with zero sizes.
  WavWriter(WavSink& sink, std::uint32_t sampleRate);

  // Appends interleaved stereo frames in one write.
  void appendFrames(const std::int16_t* stereo, std::uint32_t frames);
  // Appends zero frames in writes of at most kMaxWriteFrames.
  void appendSilence(std::uint64_t frames);
  void refreshHeader();

  std::uint64_t total() const { return total_; }
  std::uint32_t sampleRate() const { return sampleRate_; }

 private:
  WavSink& sink_;
  std::uint64_t total_ = 0;
  std::uint32_t sampleRate_;
};

}  // namespace taper
