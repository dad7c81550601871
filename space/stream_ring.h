#pragma once
// The frames of one streamed sound on their way from the streaming thread (the only
// writer) to the renderer (the only reader). Free-running counters: the writer publishes
// `written_` with release after the frames are in place, the reader publishes `read_` with
// release after it has copied them out, and each side loads the other's counter with
// acquire. Neither side waits or allocates. reset() is for when neither side is inside.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace space {

class StreamRing {
 public:
  // `capacity` must be a power of two.
  explicit StreamRing(size_t capacity) : frames_(new float[capacity]), mask_(capacity - 1) {}

  size_t capacity() const { return mask_ + 1; }

  // Writer: room left, and the contiguous span at the write position (up to the wrap).
  size_t writable() const {
    return capacity() - static_cast<size_t>(written_.load(std::memory_order_relaxed) -
                                            read_.load(std::memory_order_acquire));
  }
  float* writeSpan(size_t& contiguous) {
    const uint64_t at = written_.load(std::memory_order_relaxed);
    const size_t offset = static_cast<size_t>(at) & mask_;
    const size_t room = writable();
    contiguous = room < capacity() - offset ? room : capacity() - offset;
    return frames_.get() + offset;
  }
  // Writer: `count` frames of the span are filled.
  void commit(size_t count) {
    written_.store(written_.load(std::memory_order_relaxed) + count, std::memory_order_release);
  }

  // Reader: frames ready.
  size_t readable() const {
    return static_cast<size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
  }
  // Reader: copies up to `count` frames out; returns how many.
  size_t read(float* out, size_t count) {
    const uint64_t at = read_.load(std::memory_order_relaxed);
    const size_t ready = readable();
    if (count > ready) count = ready;
    const size_t offset = static_cast<size_t>(at) & mask_;
    const size_t first = count < capacity() - offset ? count : capacity() - offset;
    const float* from = frames_.get() + offset;
    for (size_t i = 0; i < first; ++i) out[i] = from[i];
    for (size_t i = first; i < count; ++i) out[i] = frames_[i - first];
    read_.store(at + count, std::memory_order_release);
    return count;
  }

  // Reader: where the next read starts, for a prefetch.
  const float* readPosition() const {
    return frames_.get() + (static_cast<size_t>(read_.load(std::memory_order_relaxed)) & mask_);
  }

  void reset() {
    written_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
  }

 private:
  std::unique_ptr<float[]> frames_;
  size_t mask_;
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace space
