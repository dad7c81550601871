#pragma once
// A scripted capture stream, a scripted clock and in-memory WAV sinks that drive the
// recorder's real capture loop in tests. The clock counts in 100-ns units (frequency
// 10,000,000), so counter positions and voice time stamps are plain numbers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "capture_source.h"
#include "wav_writer.h"

namespace taper::testing {

constexpr std::int64_t kTicksPerMs = 10000;

class ScriptedClock : public RecorderClock {
 public:
  std::int64_t counter = 5'000'000'000;  // not zero: the start value must be subtracted
  std::int64_t frequency = 10'000'000;   // ticks a second; other values make ticks differ from 100-ns units
  std::uint64_t tickBase = 1'000'000;
  int stopAfterChecks = -1;             // stop when this many checks have been made; -1 never
  int checks = 0;
  std::function<void()> onSleep;        // runs inside the finishing pause
  int failNextReads = 0;                // this many reads of the counter fail from now on

  void advanceMs(double ms) { counter += static_cast<std::int64_t>(std::llround(ms * frequency / 1000.0)); }
  // The counter in 100-ns units, as WASAPI and the voice writer stamp packets.
  double now100ns() const { return static_cast<double>(counter) * 1e7 / static_cast<double>(frequency); }

  std::optional<std::int64_t> counterFrequency() override { return frequency; }
  std::optional<std::int64_t> counterNow() override {
    if (failNextReads > 0) {
      --failNextReads;
      return std::nullopt;
    }
    return counter;
  }
  std::uint64_t tickMs() override {
    return tickBase + static_cast<std::uint64_t>(static_cast<double>(counter) * 1000.0 / frequency);
  }
  void sleepMs(std::uint32_t ms) override {
    advanceMs(ms);
    if (onSleep) onSleep();
  }
  bool stopRequested() override {
    ++checks;
    return stopAfterChecks >= 0 && checks >= stopAfterChecks;
  }
};

struct ScriptedPacket {
  std::vector<std::uint8_t> bytes;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t counterPosition = 0;
  std::uint64_t devicePosition = 0;  // the device's number of the first frame
};

// What one wake of the loop finds: the clock moves on by advanceMs, then these packets are
// ready. failSize / failBuffer make the n-th call of this wake fail (0-based; -1 never).
struct Wake {
  double advanceMs = 10;
  std::vector<ScriptedPacket> packets;
  int failSizeAt = -1;
  int failBufferAt = -1;
  SourceCall failure = SourceCall::Failed;  // what the failing call says
  std::function<void()> then;  // runs once the clock has moved, e.g. the voice writer publishing
};

inline Wake wakeWith(std::vector<ScriptedPacket> packets, double advanceMs = 10) {
  Wake wake;
  wake.advanceMs = advanceMs;
  wake.packets = std::move(packets);
  return wake;
}

class ScriptedSource : public CaptureSource {
 public:
  ScriptedSource(ScriptedClock& clock, CaptureFormat format) : clock_(clock), format_(format) {}

  std::deque<Wake> script;
  double idleAdvanceMs = 10;  // a wake beyond the script: the clock moves, nothing arrives
  // When set, a wake beyond the script finds what this returns, asked after the clock moved.
  std::function<std::vector<ScriptedPacket>()> generate;
  std::vector<std::uint32_t> released;
  int getBufferCalls = 0;
  int reopens = 0;
  bool reopenWorks = false;  // reopen() succeeds (the stream goes on with the script)
  std::optional<CaptureFormat> reopenFormat;  // the new device's format, when it differs

  bool reopen() override {
    ++reopens;
    if (reopenWorks && reopenFormat) format_ = *reopenFormat;
    return reopenWorks;
  }

  CaptureFormat format() const override { return format_; }
  void wait() override {
    current_ = Wake{};
    current_.advanceMs = idleAdvanceMs;
    const bool generated = script.empty() && generate;
    if (!script.empty()) {
      current_ = std::move(script.front());
      script.pop_front();
    }
    clock_.advanceMs(current_.advanceMs);
    if (generated) current_.packets = generate();
    if (current_.then) current_.then();
    sizeCalls_ = bufferCalls_ = 0;
    next_ = 0;
    held_ = false;
  }
  // The n-th call of the recording (sizes and buffers counted together, from 0) answers
  // failAtCall's failure; -1 never.
  int failCallAt = -1;
  SourceCall failAtCall = SourceCall::Failed;
  int calls = 0;

  SourceCall nextPacketSize(std::uint32_t& frames) override {
    if (calls++ == failCallAt) return failAtCall;
    if (sizeCalls_++ == current_.failSizeAt) return current_.failure;
    frames = next_ < current_.packets.size() ? current_.packets[next_].frames : 0;
    return SourceCall::Ok;
  }
  SourceCall getBuffer(CapturePacket& packet) override {
    ++getBufferCalls;
    if (calls++ == failCallAt) return failAtCall;
    if (bufferCalls_++ == current_.failBufferAt) return current_.failure;
    const ScriptedPacket& p = current_.packets.at(next_);
    packet.data = p.bytes.data();
    packet.frames = p.frames;
    packet.flags = p.flags;
    packet.counterPosition = p.counterPosition;
    packet.devicePosition = p.devicePosition;
    held_ = true;
    return SourceCall::Ok;
  }
  void releaseBuffer(std::uint32_t frames) override {
    released.push_back(frames);
    if (held_) ++next_;
    held_ = false;
  }

 private:
  ScriptedClock& clock_;
  CaptureFormat format_;
  Wake current_;
  std::size_t next_ = 0;
  int sizeCalls_ = 0;
  int bufferCalls_ = 0;
  bool held_ = false;
};

class MemorySink : public WavSink {
 public:
  std::vector<std::uint8_t> bytes;
  int appends = 0;
  std::size_t largestAppend = 0;

  // The disk fills after this many bytes (the header included); -1 never. Bytes up to
  // there are written, as a real disk does with a write that does not fit.
  std::int64_t room = -1;
  bool headerFails = false;

  std::size_t append(const void* data, std::size_t size) override {
    const auto* b = static_cast<const std::uint8_t*>(data);
    std::size_t fits = size;
    if (room >= 0) fits = std::min<std::size_t>(size, static_cast<std::size_t>(room) - std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(room)));
    bytes.insert(bytes.end(), b, b + fits);
    ++appends;
    largestAppend = std::max(largestAppend, size);
    return fits;
  }
  bool rewriteHeader(const std::uint8_t* header, std::size_t size) override {
    if (headerFails || bytes.size() < size) return false;
    std::memcpy(bytes.data(), header, size);
    return true;
  }

  std::uint32_t u32At(std::size_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
  std::uint64_t frames() const { return (bytes.size() - kWavHeaderBytes) / kBytesPerFrame; }
  std::int16_t sample(std::uint64_t frame, int channel) const {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + kWavHeaderBytes + frame * kBytesPerFrame + channel * 2, 2);
    return v;
  }
};

// Counts bytes without keeping them, for recordings of hours.
class CountingSink : public WavSink {
 public:
  std::uint64_t size = 0;
  std::uint8_t header[kWavHeaderBytes] = {};
  // The largest file the disk can hold; bytes past it are refused. FAT32 holds 4 GiB - 1.
  std::uint64_t largestFile = UINT64_MAX;
  std::size_t append(const void* data, std::size_t n) override {
    if (size == 0 && n >= kWavHeaderBytes) std::memcpy(header, data, kWavHeaderBytes);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, largestFile - size));
    size += n;
    return n;
  }
  bool rewriteHeader(const std::uint8_t* h, std::size_t n) override {
    std::memcpy(header, h, n);
    return true;
  }
};

template <typename T>
std::vector<std::uint8_t> bytesOf(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// A stereo 16-bit packet of frames copies of (left, right).
inline ScriptedPacket constantPacket(std::uint32_t frames, std::int16_t left, std::int16_t right,
                                     std::uint64_t counterPosition = 0, std::uint32_t flags = 0) {
  ScriptedPacket p;
  p.frames = frames;
  p.flags = flags;
  p.counterPosition = counterPosition;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int16_t frame[2] = {left, right};
    p.bytes.insert(p.bytes.end(), reinterpret_cast<const std::uint8_t*>(frame),
                   reinterpret_cast<const std::uint8_t*>(frame) + 4);
  }
  return p;
}

}  // namespace taper::testing
