#pragma once
// Streams whose every frame says which it is, from devices whose clocks drift from the
// performance counter and whose stamps jitter, and a sink that follows the file as it is
// written and tells where each frame landed. Frame k carries 1 + k mod 28800, so a zero
// inside the sound is a hole, a step back is an overwrite, and the distance between a
// frame's place in the file and its true time is the timing error.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scripted_capture.h"
#include "wav_writer.h"

namespace taper::testing {

// A multiple of the voice packet, so that no packet interpolates across the wrap.
constexpr std::uint32_t kCodePeriod = 28800;

inline std::int16_t codeOf(std::uint64_t k) { return static_cast<std::int16_t>(1 + k % kCodePeriod); }

// A device clock ppm parts per million fast against the performance counter, its first
// frame firstMs after the recording's start, each stamp off by up to jitterUs (uniformly,
// from a fixed seed).
struct DriftingClock {
  std::uint32_t rate;
  double ppm;
  double jitterUs;
  double firstMs;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;

  double trueMs(double frame) const { return firstMs + frame * 1000.0 / (rate * (1 + ppm * 1e-6)); }
  double stampMs(double frame) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const double unit = static_cast<double>(seed >> 11) / 9007199254740992.0;
    return trueMs(frame) + (2 * unit - 1) * jitterUs / 1000.0;
  }
};

// A stereo 16-bit packet of coded frames first..first+frames-1.
inline ScriptedPacket codedPacket(std::uint64_t first, std::uint32_t frames, std::uint64_t counterPosition,
                                  std::uint64_t devicePosition = 0) {
  ScriptedPacket p;
  p.frames = frames;
  p.counterPosition = counterPosition;
  p.devicePosition = devicePosition;
  p.bytes.resize(frames * 4ull);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int16_t code = codeOf(first + i);
    std::memcpy(p.bytes.data() + 4ull * i, &code, 2);
    std::memcpy(p.bytes.data() + 4ull * i + 2, &code, 2);
  }
  return p;
}

// Follows the left channel of a file of one continuous coded stream as it is written,
// keeping no frames, so that hours can be checked.
class TimelineSink : public WavSink {
 public:
  TimelineSink(std::uint32_t rate, const DriftingClock& clock) : rate_(rate), clock_(clock) {}

  std::uint64_t frames = 0;
  std::uint64_t holesInside = 0;  // zero frames after the first coded frame and before a later one
  std::uint64_t holeRuns = 0;     // how many runs of such zero frames
  std::uint64_t lastHoleEnd = 0;  // the file frame after the last of them
  std::uint64_t overwrites = 0;   // steps back, or a frame shown twice that was not a held first frame
  std::uint64_t jumps = 0;        // steps forward by more than one frame's drop
  std::uint64_t holds = 0, skips = 0;
  std::uint64_t closestCorrections = UINT64_MAX;  // frames between two corrections
  double worstMs = 0;                              // largest distance from a frame's true time
  std::uint64_t coded = 0;

  std::size_t append(const void* data, std::size_t size) override {
    const std::size_t whole = size;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!headerSeen_) {
      headerSeen_ = true;
      bytes += kWavHeaderBytes;
      size -= kWavHeaderBytes;
    }
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
      std::int16_t value;
      std::memcpy(&value, bytes + at, 2);
      see(value);
      ++frames;
    }
    return whole;
  }
  bool rewriteHeader(const std::uint8_t*, std::size_t) override { return true; }

 private:
  void see(std::int16_t value) {
    if (value == 0) {
      if (coded) ++pendingZeros_;
      return;
    }
    std::uint64_t k = static_cast<std::uint64_t>(value - 1);
    if (coded) {
      // The frame nearest to the one after the last, with the same code.
      const std::int64_t expected = static_cast<std::int64_t>(last_) + 1;
      std::int64_t offset = (static_cast<std::int64_t>(value - 1) - expected) % kCodePeriod;
      if (offset >= static_cast<std::int64_t>(kCodePeriod / 2)) offset -= kCodePeriod;
      if (offset < -static_cast<std::int64_t>(kCodePeriod / 2)) offset += kCodePeriod;
      k = static_cast<std::uint64_t>(expected + offset);
      holesInside += pendingZeros_;
      if (pendingZeros_) {
        ++holeRuns;
        lastHoleEnd = frames;
      }
      const std::int64_t step = static_cast<std::int64_t>(k) - static_cast<std::int64_t>(last_);
      if (step == 0 && !lastWasCorrection_) {
        correction(holds);
      } else if (step == 2) {
        correction(skips);
      } else if (step < 0 || step == 0) {
        ++overwrites;
      } else if (step > 2) {
        ++jumps;
      } else {
        lastWasCorrection_ = false;
      }
    }
    pendingZeros_ = 0;
    last_ = k;
    ++coded;
    worstMs = std::max(worstMs, std::fabs(frames * 1000.0 / rate_ - clock_.trueMs(static_cast<double>(k))));
  }
  void correction(std::uint64_t& count) {
    ++count;
    if (holds + skips > 1) closestCorrections = std::min(closestCorrections, frames - lastCorrection_);
    lastCorrection_ = frames;
    lastWasCorrection_ = true;
  }

  std::uint32_t rate_;
  const DriftingClock& clock_;
  bool headerSeen_ = false;
  std::uint64_t last_ = 0;
  std::uint64_t pendingZeros_ = 0;
  std::uint64_t lastCorrection_ = 0;
  bool lastWasCorrection_ = false;
};

}  // namespace taper::testing
