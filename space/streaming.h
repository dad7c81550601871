#pragma once
// Decode-ahead for sounds too long to decode whole when loaded. A streaming thread keeps a
// ring per streamed emitter filled some hundreds of milliseconds ahead; the device thread
// only copies from the rings, so a slow disk or decoder never reaches it.
//
// Who touches what: a feed's decoder is used only under the feed's `lock`, by the streaming
// thread while it decodes and by the host while it starts, restarts or ends the feed; the
// renderer never takes the lock. The ring is written only under the lock and read only by
// the renderer. The host restarts or ends a feed only after the mixer's hand-over (the
// renderer is out of the emitter and will not enter it), so it may then reset or free the
// ring. A looping sound is wrapped by the streaming thread, so its loop is seamless; a
// non-looping one raises `ended` after its last frame is in the ring.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "miniaudio.h"
#include "mixer.h"
#include "stream_ring.h"

namespace space {

// 16384 frames: 64 KiB a streamed emitter, 341 ms ahead at pitch 1 and 85 ms at pitch 4.
constexpr size_t kStreamRingFrames = 16384;
// Decoded by the host when a streamed sound (re)starts, so the first blocks never run dry:
// two blocks at the top pitch.
constexpr size_t kStreamPrefillFrames = 2 * kMaxReadFrames;

class Streamer {
 public:
  Streamer() = default;
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  ~Streamer();

  // Host: `slot` streams from `decoder` (open, at its first frame) once restarted. Starts
  // the streaming thread if it is not running. Throws std::bad_alloc for the ring.
  void attach(int slot, ma_decoder* decoder);
  // Host, renderer out of the emitter: plays again from the first frame, prefilled.
  void restart(int slot, bool loop);
  // Host, renderer out of the emitter: the streaming thread lets go of the decoder and the
  // ring is freed; the caller may then close the decoder.
  void detach(int slot);
  // Host: ends the streaming thread (it starts again with the next attach).
  void stopThread();

  // Renderer: copies up to `frames`; frames the ring lacks before the sound's end are
  // silence, counted as a dry read. Returns fewer than asked only at the end.
  uint64_t read(int slot, float* out, uint64_t frames);

  // Renderer: where the slot's next frames lie, for a prefetch; null when it does not stream.
  const float* upcoming(int slot) const {
    const StreamRing* ring = feeds_[slot].ring.get();
    return ring ? ring->readPosition() : nullptr;
  }

  bool threadRunning() const { return thread_ != nullptr; }
  // Frames ready for the renderer, or SIZE_MAX once the whole sound is in the ring.
  size_t readyFrames(int slot);
  uint64_t dryReads() const { return dryReads_.load(); }
  // CPU time the streaming thread has used, in seconds (0 when it never ran).
  double threadCpuSeconds() const;

 private:
  struct Feed {
    std::mutex lock;
    ma_decoder* decoder = nullptr;  // under lock
    bool loop = false;              // under lock
    uint64_t framesSinceStart = 0;  // under lock: an empty looping sound must not spin
    std::unique_ptr<StreamRing> ring;
    std::atomic<uint8_t> live{0};
    std::atomic<uint8_t> ended{0};
    std::atomic<uint32_t> dryReads{0};
    uint32_t dryReadsLogged = 0;  // streaming thread
  };

  void run();
  static unsigned long __stdcall threadMain(void* streamer);
  // Decodes up to `frames` into the feed's ring; under the feed's lock.
  void fill(Feed& feed, size_t frames);
  void wake();

  Feed feeds_[kMaxEmitters];
  // The thread's handle (a HANDLE). A thread of the platform's own rather than std::thread:
  // its start lies in this module, where a census of the process finds it.
  void* thread_ = nullptr;
  // An auto-reset event (a HANDLE) that wakes the thread. The platform's own rather than a
  // condition variable: the static threads runtime gives every thread that waits on one of
  // its condition variables a record that each unload of the library leaves in the heap.
  void* wakeEvent_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dryReads_{0};
  std::atomic<unsigned long> threadId_{0};
  std::atomic<double> cpuSecondsBefore_{0};
};

// The file system the decoders read sound files through: the platform's, with a gate that
// a test can close to make every read wait (a disk that stalls).
ma_vfs* soundFiles();
void holdFileReadsForTesting(bool hold);

}  // namespace space
