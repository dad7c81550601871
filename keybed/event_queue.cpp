#include "event_queue.h"

namespace keybed {

void EventQueue::reset(std::uint32_t startCount) noexcept {
  write_.store(startCount, std::memory_order_release);
  read_.store(startCount, std::memory_order_release);
  dropped_.store(0, std::memory_order_release);
}

bool EventQueue::push(std::uint32_t packed, std::uint32_t timeStamp) noexcept {
  const std::uint32_t w = write_.load(std::memory_order_relaxed);  // only this thread writes it
  const std::uint32_t r = read_.load(std::memory_order_acquire);   // the slot at w is free once read passed it
  if (w - r >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  slots_[w % kCapacity] = QueuedEvent{packed, timeStamp};
  write_.store(w + 1, std::memory_order_release);  // publishes the slot's contents
  return true;
}

std::uint64_t EventQueue::pop() noexcept {
  const std::uint32_t r = read_.load(std::memory_order_relaxed);  // only this thread writes it
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  if (r == w) return 0;
  const QueuedEvent event = slots_[r % kCapacity];
  read_.store(r + 1, std::memory_order_release);  // hands the slot back to the producer
  return static_cast<std::uint64_t>(event.packed) | (static_cast<std::uint64_t>(event.timeStamp) << 32);
}

std::uint32_t EventQueue::flush() noexcept {
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  read_.store(w, std::memory_order_release);
  return w;
}

std::uint32_t EventQueue::queued() const noexcept {
  return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

}  // namespace keybed
