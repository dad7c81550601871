#pragma once
// Lock-free single-producer/single-consumer queue of packed MIDI events.
// The platform's MIDI thread is the only producer, the game's thread the only consumer.
// Both counters run free and wrap at 2^32; their difference is the number queued.

#include <atomic>
#include <cstdint>

namespace keybed {

struct QueuedEvent {
  std::uint32_t packed;
  std::uint32_t timeStamp;
};

class EventQueue {
 public:
  static constexpr std::uint32_t kCapacity = 1024;

  // Only while no producer can run (before the device is opened). startCount lets
  // tests place the counters just below the 2^32 wrap.
  void reset(std::uint32_t startCount = 0) noexcept;

  // Producer side: constant work, no allocation, no lock. Returns false when the
  // queue was full and the event was counted as dropped.
  bool push(std::uint32_t packed, std::uint32_t timeStamp) noexcept;

  // Consumer side: the next event as packed | timeStamp << 32, or 0 when empty.
  std::uint64_t pop() noexcept;

  // Consumer side: discards everything queued; returns the write counter.
  std::uint32_t flush() noexcept;

  std::uint32_t dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }
  std::uint32_t queued() const noexcept;

 private:
  QueuedEvent slots_[kCapacity] = {};
  // Separate cache lines, so the producer's and consumer's stores don't contend.
  alignas(64) std::atomic<std::uint32_t> write_{0};
  alignas(64) std::atomic<std::uint32_t> read_{0};
  alignas(64) std::atomic<std::uint32_t> dropped_{0};
};

}  // namespace keybed
