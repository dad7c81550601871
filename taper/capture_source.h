#pragma once
// What the capture loop needs of a capture stream and of the world around it. The
// program puts WASAPI and Win32 behind these; tests put scripted packets and a scripted
// clock, so that the real loop runs against them.

#include <cstdint>

#include "sample_convert.h"

namespace taper {

constexpr std::uint32_t kSilentFlag = 2;

struct CapturePacket {
  const void* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t devicePosition = 0;
  // The performance counter at the packet's first frame, in 100-ns units; 0 when unknown.
  std::uint64_t counterPosition = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual CaptureFormat format() const = 0;
  // Blocks until packets may be ready: the capture event (up to 100 ms) or a 10-ms sleep.
  virtual void wait() = 0;
  // False when the call failed.
  virtual bool nextPacketSize(std::uint32_t& frames) = 0;
  virtual bool getBuffer(CapturePacket& packet) = 0;
  virtual void releaseBuffer(std::uint32_t frames) = 0;
};

class RecorderClock {
 public:
  virtual ~RecorderClock() = default;
  virtual std::int64_t counterFrequency() = 0;
  virtual std::int64_t counterNow() = 0;
  virtual std::uint64_t tickMs() = 0;
  virtual void sleepMs(std::uint32_t ms) = 0;
  // The stop file exists or the game has ended.
  virtual bool stopRequested() = 0;
};

}  // namespace taper
