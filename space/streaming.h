#pragma once
// What an emitter plays, and decode-ahead for sounds too long to decode whole when loaded.
//
// A playing sound is one object: a sound decoded at load (shared between emitters) or a
// streamed feed, which owns its decoder, the memory copy the decoder reads (for a memory
// load) and its ring. The host installs and removes it only under the mixer's hand-over,
// so the renderer, which reads it, is never inside it meanwhile.
//
// A feed is filled by a small pool of reader threads, each serving the feed nearest to
// running dry that no other reader is in: a file whose reads stall holds one reader, never
// the other feeds. The game's thread never reads a feed's file: a restart only asks for one
// (the emitter is silent until its first frames arrive), and a feed that is let go is
// closed by a reader. Nobody takes a lock around a decoder: a reader claims the whole feed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "miniaudio.h"
#include "mixer.h"
#include "stream_ring.h"

namespace space {

// 16384 frames: 64 KiB a streamed emitter, 341 ms ahead at pitch 1 and 85 ms at pitch 4.
constexpr size_t kStreamRingFrames = 16384;
// Decoded first when a streamed sound (re)starts: two blocks at the top pitch.
constexpr size_t kStreamPrefillFrames = 2 * kMaxReadFrames;

class PlayingSound {
 public:
  virtual ~PlayingSound() = default;
  // Renderer: copies up to `frames`; fewer only at the sound's end (0 there).
  virtual uint64_t read(float* out, uint64_t frames) = 0;
  // Renderer: where the frames after the last read lie, for a prefetch; null when unknown.
  virtual const void* nextAddress() const = 0;
  // Renderer: a looping sound that ended goes on from its first frame.
  virtual void rewind() = 0;
  // Host, renderer out of the emitter: play again from the first frame.
  virtual void restart(bool loop) = 0;
  // Host: frames ready for the renderer, SIZE_MAX once the rest of the sound is ready.
  virtual size_t readyFrames() const { return SIZE_MAX; }
  // Host: renderer reads that found the frames missing before the sound's end.
  virtual uint32_t dryReads() const { return 0; }
  // Host: gives the sound up; a feed is closed by a reader thread, off the game's thread.
  virtual void release() { delete this; }
};

struct ReleaseSound {
  void operator()(PlayingSound* sound) const {
    if (sound) sound->release();
  }
};
using SoundHandle = std::unique_ptr<PlayingSound, ReleaseSound>;

// A decoder open on a file or on bytes; closed when destroyed. Kept on the heap: miniaudio's
// decoder points into itself.
struct OpenDecoder {
  ma_decoder decoder;
  bool open = false;
  OpenDecoder() = default;
  OpenDecoder(const OpenDecoder&) = delete;
  OpenDecoder& operator=(const OpenDecoder&) = delete;
  ~OpenDecoder() {
    if (open) ma_decoder_uninit(&decoder);
  }
};

class Streamer;

class Feed final : public PlayingSound {
 public:
  // `decoder` is open at its first frame, on `bytes` when they are given.
  Feed(Streamer& streamer, int emitter, std::unique_ptr<OpenDecoder> decoder, std::unique_ptr<uint8_t[]> bytes);

  uint64_t read(float* out, uint64_t frames) override;
  const void* nextAddress() const override { return ring_.readPosition(); }
  void rewind() override {}  // a looping feed is wrapped by its reader, without a gap
  void restart(bool loop) override;
  size_t readyFrames() const override;
  uint32_t dryReads() const override { return dryReads_.load(std::memory_order_relaxed); }
  void release() override;

  // What follows is for the readers (streaming.cpp) only.
  // Reader, with the feed claimed: does one step of work; false when there was none.
  bool serve();
  void fill(size_t frames);
  void logDrySpell(bool ending);
  void logFailure(const char* call, ma_result result);
  // Reader: how soon the renderer runs dry, in frames it asks for per block; lower is sooner.
  double urgency() const;
  bool needsWork() const;

  Streamer& streamer_;
  const int emitter_;
  std::unique_ptr<uint8_t[]> bytes_;
  std::unique_ptr<OpenDecoder> decoder_;
  StreamRing ring_;
  // A restart is a new request; the reader serves it (rewinds, empties the ring, prefills)
  // and then publishes it as served. The renderer reads the ring only while the two agree.
  std::atomic<uint32_t> requested_{0};
  std::atomic<uint32_t> served_{0};
  std::atomic<uint8_t> loopRequested_{0};
  // Every frame of the served request is in the ring. Nothing to feed before the first restart.
  std::atomic<uint8_t> ended_{1};
  std::atomic<uint32_t> asked_{kBlockFrames};  // frames the renderer asked for last
  std::atomic<uint32_t> dryReads_{0};
  std::atomic<uint8_t> released_{0};
  std::atomic<uint8_t> claimed_{0};
  // The reader holding the claim only.
  bool loop_ = false;
  uint64_t framesSinceStart_ = 0;  // an empty looping sound must not spin
  uint32_t dryLogged_ = 0;
  uint32_t spellFrom_ = 0;
  bool inDrySpell_ = false;
  bool failureLogged_ = false;
};

class Streamer {
 public:
  Streamer() = default;
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  ~Streamer();

  // Host: a new feed for `emitter`, served from now on; null when no reader thread runs or
  // can be started (the decoder is then closed). Throws std::bad_alloc.
  SoundHandle attach(int emitter, std::unique_ptr<OpenDecoder> decoder, std::unique_ptr<uint8_t[]> bytes);
  // Host: the readers end as soon as they are out of the file they read; every feed must
  // have been released. Returns at once: a reader inside a stalled read ends when it returns.
  void stop();

  bool running() const { return pool_ != nullptr; }
  uint64_t dryReads() const { return dryReads_.load(); }
  // CPU time the running readers have used, in seconds.
  double cpuSeconds() const;

 private:
  friend class Feed;
  struct Pool;
  void wake();
  bool startReaders();
  void countDryRead() { dryReads_.fetch_add(1, std::memory_order_relaxed); }

  Pool* pool_ = nullptr;
  int loggedReaderCount_ = -1;
  std::atomic<uint64_t> dryReads_{0};
};

// The file system the decoders read sound files through: the platform's, with a seam that a
// test uses to make a file's reads wait (a disk that stalls) or an open, read or seek fail
// or stall at its Nth use.
ma_vfs* soundFiles();
// Holds every read of the files whose path contains `pathPart` ("" holds all) until released.
void holdReadsOfFilesForTesting(const std::string& pathPart);
void holdFileReadsForTesting(bool hold);
enum class FileCall { open, read, seek };
// The `nth` use of `call` from now fails (stallMs 0) or first waits stallMs and then goes
// on; with `andAfter` every later use fails too. nth 0 clears it.
void fileFaultForTesting(FileCall call, uint64_t nth, uint32_t stallMs, bool andAfter = false);
// Uses of `call` since the last fileFaultForTesting (counted only while a fault is set).
uint64_t fileCallsForTesting(FileCall call);

}  // namespace space
