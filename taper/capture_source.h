#pragma once
// What the capture loop needs of a capture stream and of the world around it. The
// program puts WASAPI and Win32 behind these; tests put scripted packets and a scripted
// clock, so that the real loop runs against them.

#include <cstdint>
#include <optional>

#include "sample_convert.h"
#include "seam.h"

namespace taper {

struct CapturePacket {
  const void* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t devicePosition = 0;
  // The performance counter at the packet's first frame, in 100-ns units; 0 when unknown.
  std::uint64_t counterPosition = 0;

  PacketTiming timing() const { return {frames, flags, devicePosition, counterPosition}; }
};

enum class SourceCall {
  Ok,
  Failed,      // this call failed; the stream may still work at the next wake
  DeviceLost,  // the device went away (or, recording everything, the default device changed)
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual CaptureFormat format() const = 0;
  // Blocks until packets may be ready: the capture event (up to 100 ms) or a 10-ms sleep.
  virtual void wait() = 0;
  virtual SourceCall nextPacketSize(std::uint32_t& frames) = 0;
  virtual SourceCall getBuffer(CapturePacket& packet) = 0;
  virtual void releaseBuffer(std::uint32_t frames) = 0;
  // After DeviceLost: opens the stream again on the device in use now, at the same rate,
  // and starts it; false when that is not possible. format() may then differ.
  virtual bool reopen() { return false; }
};

class RecorderClock {
 public:
  virtual ~RecorderClock() = default;
  // The performance counter's ticks a second and its value; nothing when the read failed.
  virtual std::optional<std::int64_t> counterFrequency() = 0;
  virtual std::optional<std::int64_t> counterNow() = 0;
  virtual std::uint64_t tickMs() = 0;
  virtual void sleepMs(std::uint32_t ms) = 0;
  // The stop file exists or the game has ended.
  virtual bool stopRequested() = 0;
};

}  // namespace taper
