#include "streaming.h"

#include <windows.h>

#include <condition_variable>
#include <cmath>
#include <cstdint>

#include "common/unique_handle.h"
#include "engine.h"

namespace space {

namespace {

// The thread tops up each ring by at most this much per visit, so one starved emitter is
// not kept waiting behind another's full refill.
constexpr size_t kFillStep = 4096;
// A ring with less room than this is left for the next pass.
constexpr size_t kFillMinimum = 1024;
// Idle passes: a block at 48 kHz is 21.3 ms, a ring lasts 85 ms even at the top pitch.
constexpr DWORD kIdleWaitMs = 5;

double cpuSecondsOf(unsigned long threadId) {
  if (threadId == 0) return 0.0;
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (!thread) return 0.0;
  FILETIME created, exited, kernel, user;
  double seconds = 0.0;
  if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
    auto toSeconds = [](const FILETIME& t) {
      return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    seconds = toSeconds(kernel) + toSeconds(user);
  }
  CloseHandle(thread);
  return seconds;
}

// A read gate in front of the platform's file system.
struct GatedFiles {
  ma_vfs_callbacks callbacks;
  ma_default_vfs platform;
  std::mutex lock;
  std::condition_variable opened;
  std::atomic<bool> held{false};
};

GatedFiles& gatedFiles();

ma_vfs* platformOf(ma_vfs*) { return &gatedFiles().platform; }

ma_result gatedOpen(ma_vfs* vfs, const char* path, ma_uint32 mode, ma_vfs_file* file) {
  return ma_vfs_open(platformOf(vfs), path, mode, file);
}
ma_result gatedOpenW(ma_vfs* vfs, const wchar_t* path, ma_uint32 mode, ma_vfs_file* file) {
  return ma_vfs_open_w(platformOf(vfs), path, mode, file);
}
ma_result gatedClose(ma_vfs* vfs, ma_vfs_file file) { return ma_vfs_close(platformOf(vfs), file); }
ma_result gatedRead(ma_vfs* vfs, ma_vfs_file file, void* out, size_t size, size_t* read) {
  GatedFiles& g = gatedFiles();
  if (g.held.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(g.lock);
    g.opened.wait(lock, [&] { return !g.held.load(); });
  }
  return ma_vfs_read(platformOf(vfs), file, out, size, read);
}
ma_result gatedWrite(ma_vfs* vfs, ma_vfs_file file, const void* data, size_t size, size_t* written) {
  return ma_vfs_write(platformOf(vfs), file, data, size, written);
}
ma_result gatedSeek(ma_vfs* vfs, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
  return ma_vfs_seek(platformOf(vfs), file, offset, origin);
}
ma_result gatedTell(ma_vfs* vfs, ma_vfs_file file, ma_int64* cursor) {
  return ma_vfs_tell(platformOf(vfs), file, cursor);
}
ma_result gatedInfo(ma_vfs* vfs, ma_vfs_file file, ma_file_info* info) {
  return ma_vfs_info(platformOf(vfs), file, info);
}

// Built when the library loads: the guard of a function-local static would give the
// first caller's thread a record of the static threads runtime, left behind by each unload.
struct GatedFilesAtLoad {
  GatedFiles files;
  GatedFilesAtLoad() {
    files.callbacks = {gatedOpen, gatedOpenW, gatedClose, gatedRead, gatedWrite, gatedSeek, gatedTell, gatedInfo};
    ma_default_vfs_init(&files.platform, nullptr);
  }
} gatedFilesAtLoad;

GatedFiles& gatedFiles() { return gatedFilesAtLoad.files; }

}  // namespace

ma_vfs* soundFiles() { return &gatedFiles().callbacks; }

void holdFileReadsForTesting(bool hold) {
  GatedFiles& g = gatedFiles();
  {
    std::lock_guard<std::mutex> lock(g.lock);
    g.held.store(hold);
  }
  g.opened.notify_all();
}

Streamer::~Streamer() {
  // Reached only when the library is unloaded without ha_shutdown. Waiting here, under the
  // loader's lock, would wait for a thread whose exit needs that lock: ask it to end and
  // let it go.
  // A thread left running waits at most kIdleWaitMs at a time and looks at `stopping_`
  // between waits, so closing the event under it only ends its last wait early.
  qv::UniqueHandle event(static_cast<HANDLE>(wakeEvent_));
  wakeEvent_ = nullptr;
  if (!thread_) return;
  stopping_.store(true);
  SetEvent(event.get());
  qv::UniqueHandle owned(static_cast<HANDLE>(thread_));
  thread_ = nullptr;
}

unsigned long __stdcall Streamer::threadMain(void* streamer) {
  static_cast<Streamer*>(streamer)->run();
  return 0;
}

void Streamer::attach(int slot, ma_decoder* decoder) {
  Feed& feed = feeds_[slot];
  auto ring = std::make_unique<StreamRing>(kStreamRingFrames);
  {
    std::lock_guard<std::mutex> lock(feed.lock);
    feed.decoder = decoder;
    feed.ring = std::move(ring);
    feed.loop = false;
    feed.framesSinceStart = 0;
    // Nothing to feed until the first restart.
    feed.ended.store(1, std::memory_order_release);
    feed.dryReads.store(0);
    feed.dryReadsLogged = 0;
    feed.live.store(1, std::memory_order_release);
  }
  if (!thread_) {
    stopping_.store(false);
    if (!wakeEvent_) wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wakeEvent_) thread_ = CreateThread(nullptr, 0, threadMain, this, 0, nullptr);
    // Without the thread the emitter plays silence, each block counted as a dry read.
  }
}

void Streamer::restart(int slot, bool loop) {
  Feed& feed = feeds_[slot];
  {
    std::lock_guard<std::mutex> lock(feed.lock);
    if (!feed.decoder) return;
    ma_decoder_seek_to_pcm_frame(feed.decoder, 0);
    feed.ring->reset();
    feed.loop = loop;
    feed.framesSinceStart = 0;
    feed.ended.store(0, std::memory_order_release);
    fill(feed, kStreamPrefillFrames);
  }
  wake();
}

void Streamer::detach(int slot) {
  Feed& feed = feeds_[slot];
  std::lock_guard<std::mutex> lock(feed.lock);
  feed.live.store(0, std::memory_order_release);
  feed.decoder = nullptr;
  feed.ring.reset();
}

void Streamer::stopThread() {
  if (!thread_) return;
  stopping_.store(true);
  SetEvent(static_cast<HANDLE>(wakeEvent_));
  const unsigned long id = threadId_.load();
  qv::UniqueHandle thread(static_cast<HANDLE>(thread_));
  thread_ = nullptr;
  WaitForSingleObject(thread.get(), INFINITE);
  cpuSecondsBefore_.store(cpuSecondsBefore_.load() + cpuSecondsOf(id));
  threadId_.store(0);
}

void Streamer::wake() {
  if (wakeEvent_) SetEvent(static_cast<HANDLE>(wakeEvent_));
}

uint64_t Streamer::read(int slot, float* out, uint64_t frames) {
  Feed& feed = feeds_[slot];
  StreamRing* ring = feed.ring.get();
  if (!ring) return 0;
  // Loaded first: once `ended` is seen, every frame of the sound is in the ring.
  const bool ended = feed.ended.load(std::memory_order_acquire) != 0;
  const size_t count = ring->read(out, static_cast<size_t>(frames));
  if (count == frames || ended) return count;
  for (size_t i = count; i < frames; ++i) out[i] = 0.0f;
  feed.dryReads.fetch_add(1, std::memory_order_relaxed);
  dryReads_.fetch_add(1, std::memory_order_relaxed);
  return frames;
}

size_t Streamer::readyFrames(int slot) {
  Feed& feed = feeds_[slot];
  if (!feed.ring) return 0;
  if (feed.ended.load(std::memory_order_acquire) != 0) return SIZE_MAX;
  return feed.ring->readable();
}

double Streamer::threadCpuSeconds() const { return cpuSecondsBefore_.load() + cpuSecondsOf(threadId_.load()); }

void Streamer::fill(Feed& feed, size_t frames) {
  StreamRing& ring = *feed.ring;
  while (frames > 0 && feed.ended.load(std::memory_order_relaxed) == 0) {
    size_t span = 0;
    float* into = ring.writeSpan(span);
    if (span == 0) return;
    if (span > frames) span = frames;
    ma_uint64 got = 0;
    ma_decoder_read_pcm_frames(feed.decoder, into, span, &got);
    // A corrupt stream's NaN or infinities must not settle in a filter or the reverb.
    for (ma_uint64 i = 0; i < got; ++i)
      if (!std::isfinite(into[i])) into[i] = 0.0f;
    ring.commit(static_cast<size_t>(got));
    frames -= static_cast<size_t>(got);
    feed.framesSinceStart += got;
    if (got < span) {
      // The end of the sound: a looping one goes on from its first frame in the same ring,
      // unless a whole pass gave nothing (an empty or unreadable stream).
      if (feed.loop && feed.framesSinceStart > 0) {
        ma_decoder_seek_to_pcm_frame(feed.decoder, 0);
        feed.framesSinceStart = 0;
      } else {
        feed.ended.store(1, std::memory_order_release);
      }
    }
  }
}

void Streamer::run() {
  threadId_.store(GetCurrentThreadId());
  for (;;) {
    if (stopping_.load()) return;
    bool busy = false;
    for (int slot = 0; slot < kMaxEmitters; ++slot) {
      Feed& feed = feeds_[slot];
      if (feed.live.load(std::memory_order_acquire) == 0) continue;
      // The host holds the lock only to start, restart or end a feed: skip it meanwhile.
      std::unique_lock<std::mutex> lock(feed.lock, std::try_to_lock);
      if (!lock.owns_lock() || feed.live.load(std::memory_order_relaxed) == 0) continue;
      const uint32_t dry = feed.dryReads.load(std::memory_order_relaxed);
      if (dry != feed.dryReadsLogged) {
        logFormat(256, "stream ran dry: emitter %d, %u blocks with missing frames", slot, dry);
        feed.dryReadsLogged = dry;
      }
      if (feed.ended.load(std::memory_order_relaxed) != 0 || feed.ring->writable() < kFillMinimum) continue;
      fill(feed, kFillStep);
      busy = true;
    }
    if (!busy) WaitForSingleObject(static_cast<HANDLE>(wakeEvent_), kIdleWaitMs);
  }
}

}  // namespace space
