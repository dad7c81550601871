#include "streaming.h"

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <new>

#include "common/unique_handle.h"
#include "engine.h"
#include "seams.h"
#include "threads.h"

namespace space {

namespace {

// A reader tops up a ring by at most this much per claim, then serves whichever feed is
// nearest to running dry.
constexpr size_t kFillStep = 4096;
// A ring with less room than this is left for later.
constexpr size_t kFillMinimum = 1024;
// While any feed plays, an idle reader looks again this often: a block at 48 kHz is
// 21.3 ms, a ring lasts 85 ms even at the top pitch. With none playing it sleeps until woken.
constexpr DWORD kIdleWaitMs = 5;
// Readers: a file whose reads stall holds one, the others serve the other feeds.
constexpr int kReaders = 4;

double cpuSecondsOf(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0.0;
  auto toSeconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
  };
  return toSeconds(kernel) + toSeconds(user);
}

class SrwGuard {
 public:
  explicit SrwGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~SrwGuard() { ReleaseSRWLockExclusive(&lock_); }
  SrwGuard(const SrwGuard&) = delete;
  SrwGuard& operator=(const SrwGuard&) = delete;

 private:
  SRWLOCK& lock_;
};

// ---- The file seam ----

struct GatedFile {
  ma_vfs_file inner = nullptr;
  std::string path;
  // The last read's failure, until the feed reading the file takes it: a decoder reports a
  // failed read as the sound's end.
  std::atomic<ma_result> readError{MA_SUCCESS};
};

struct GatedFiles {
  ma_vfs_callbacks callbacks;
  ma_default_vfs platform;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE released = CONDITION_VARIABLE_INIT;
  std::atomic<bool> held{false};
  std::string heldPart;  // under lock
  NthUseFault faults[3];
};

GatedFiles& gatedFiles();

ma_vfs* platformOf() { return &gatedFiles().platform; }

// False when this use of `call` is to fail; a stall waits first and goes on.
bool survives(FileCall call) { return gatedFiles().faults[static_cast<int>(call)].survives(); }

ma_result wrapOpened(ma_result result, ma_vfs_file inner, const char* path, ma_vfs_file* file) {
  if (result != MA_SUCCESS) return result;
  *file = nullptr;
  auto* gated = new (std::nothrow) GatedFile;
  if (!gated) {
    ma_vfs_close(platformOf(), inner);
    return MA_OUT_OF_MEMORY;
  }
  gated->inner = inner;
  try {
    gated->path = path;
  } catch (const std::bad_alloc&) {
  }
  *file = gated;
  return MA_SUCCESS;
}

ma_result gatedOpen(ma_vfs*, const char* path, ma_uint32 mode, ma_vfs_file* file) {
  if (!survives(FileCall::open)) return MA_ACCESS_DENIED;
  ma_vfs_file inner = nullptr;
  const ma_result result = ma_vfs_open(platformOf(), path, mode, &inner);
  return wrapOpened(result, inner, path, file);
}
ma_result gatedOpenW(ma_vfs*, const wchar_t* path, ma_uint32 mode, ma_vfs_file* file) {
  if (!survives(FileCall::open)) return MA_ACCESS_DENIED;
  ma_vfs_file inner = nullptr;
  const ma_result result = ma_vfs_open_w(platformOf(), path, mode, &inner);
  return wrapOpened(result, inner, "", file);
}
GatedFile& gated(ma_vfs_file file) { return *static_cast<GatedFile*>(file); }
ma_result gatedClose(ma_vfs*, ma_vfs_file file) {
  const ma_result result = ma_vfs_close(platformOf(), gated(file).inner);
  delete &gated(file);
  return result;
}
ma_result gatedRead(ma_vfs*, ma_vfs_file file, void* out, size_t size, size_t* read) {
  GatedFiles& g = gatedFiles();
  if (g.held.load(std::memory_order_acquire)) {
    SrwGuard lock(g.lock);
    while (g.held.load() && gated(file).path.find(g.heldPart) != std::string::npos)
      SleepConditionVariableSRW(&g.released, &g.lock, INFINITE, 0);
  }
  ma_result result = MA_IO_ERROR;
  if (survives(FileCall::read)) {
    result = ma_vfs_read(platformOf(), gated(file).inner, out, size, read);
  } else if (read) {
    *read = 0;
  }
  if (result != MA_SUCCESS && result != MA_AT_END) gated(file).readError.store(result);
  return result;
}
ma_result gatedWrite(ma_vfs*, ma_vfs_file file, const void* data, size_t size, size_t* written) {
  return ma_vfs_write(platformOf(), gated(file).inner, data, size, written);
}
ma_result gatedSeek(ma_vfs*, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
  if (!survives(FileCall::seek)) return MA_BAD_SEEK;
  return ma_vfs_seek(platformOf(), gated(file).inner, offset, origin);
}
ma_result gatedTell(ma_vfs*, ma_vfs_file file, ma_int64* cursor) {
  return ma_vfs_tell(platformOf(), gated(file).inner, cursor);
}
ma_result gatedInfo(ma_vfs*, ma_vfs_file file, ma_file_info* info) {
  return ma_vfs_info(platformOf(), gated(file).inner, info);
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

namespace {

// The failure of a read of the file a decoder opened through soundFiles(), since the last
// look; MA_SUCCESS when there was none or the decoder reads memory.
ma_result takeReadError(ma_decoder& decoder) {
  if (decoder.data.vfs.pVFS != soundFiles() || !decoder.data.vfs.file) return MA_SUCCESS;
  return gated(decoder.data.vfs.file).readError.exchange(MA_SUCCESS);
}

}  // namespace

void holdReadsOfFilesForTesting(const std::string& pathPart) {
  GatedFiles& g = gatedFiles();
  {
    SrwGuard lock(g.lock);
    g.heldPart = pathPart;
    g.held.store(true);
  }
  WakeAllConditionVariable(&g.released);
}

void holdFileReadsForTesting(bool hold) {
  if (hold) {
    holdReadsOfFilesForTesting(std::string());
    return;
  }
  GatedFiles& g = gatedFiles();
  {
    SrwGuard lock(g.lock);
    g.held.store(false);
  }
  WakeAllConditionVariable(&g.released);
}

uint64_t fileCallsForTesting(FileCall call) { return gatedFiles().faults[static_cast<int>(call)].uses(); }

void fileFaultForTesting(FileCall call, uint64_t nth, uint32_t stallMs, bool andAfter) {
  gatedFiles().faults[static_cast<int>(call)].arm(nth, stallMs, andAfter);
}

// ---- The readers ----

struct Streamer::Pool {
  SRWLOCK lock = SRWLOCK_INIT;  // `feeds`; held to pick, add or drop one, never across a read
  std::vector<Feed*> feeds;
  qv::UniqueHandle wake;  // auto-reset: work was asked for
  qv::UniqueHandle stop;  // manual-reset
  std::atomic<bool> stopping{false};
  std::atomic<int> references{1};  // the streamer's, and one per running reader
  qv::UniqueHandle threads[kReaders];
  int threadCount = 0;  // host only

  void dropReference() {
    if (references.fetch_sub(1) != 1) return;
    // Last one out: every reader has ended, so no one is inside a feed.
    for (Feed* feed : feeds) {
      feed->logDrySpell(true);
      delete feed;
    }
    delete this;
  }

  // A feed to work on, claimed; released feeds first, then the one nearest to running dry.
  Feed* claim(bool& anyPlaying) {
    SrwGuard guard(lock);
    Feed* best = nullptr;
    double bestUrgency = 0;
    int candidates = 0;
    anyPlaying = false;
    for (Feed* feed : feeds) {
      if (feed->claimed_.load(std::memory_order_acquire) != 0) {
        anyPlaying = true;
        continue;
      }
      double urgency;
      if (feed->released_.load(std::memory_order_acquire) != 0) {
        urgency = -2.0;
      } else {
        if (feed->ended_.load(std::memory_order_relaxed) == 0 ||
            feed->requested_.load(std::memory_order_relaxed) != feed->served_.load(std::memory_order_relaxed))
          anyPlaying = true;
        if (!feed->needsWork()) continue;
        urgency = feed->urgency();
      }
      ++candidates;
      if (!best || urgency < bestUrgency) {
        best = feed;
        bestUrgency = urgency;
      }
    }
    if (best) best->claimed_.store(1, std::memory_order_relaxed);
    // More work than this reader: let another come.
    if (candidates > 1) SetEvent(wake.get());
    return best;
  }

  void drop(Feed* feed) {
    SrwGuard guard(lock);
    for (size_t i = 0; i < feeds.size(); ++i) {
      if (feeds[i] == feed) {
        feeds[i] = feeds.back();
        feeds.pop_back();
        return;
      }
    }
  }

  void run() {
    while (!stopping.load()) {
      bool anyPlaying = false;
      Feed* feed = claim(anyPlaying);
      if (!feed) {
        HANDLE events[2] = {wake.get(), stop.get()};
        WaitForMultipleObjects(2, events, FALSE, anyPlaying ? kIdleWaitMs : INFINITE);
        continue;
      }
      if (feed->released_.load(std::memory_order_acquire) != 0) {
        drop(feed);
        feed->logDrySpell(true);
        delete feed;  // closes the decoder and its file here, not on the game's thread
        continue;
      }
      feed->serve();
      feed->claimed_.store(0, std::memory_order_release);
    }
  }

  static DWORD main(void* pool) {
    Pool* self = static_cast<Pool*>(pool);
    self->run();
    self->dropReference();
    return 0;
  }
};

Streamer::~Streamer() {
  // Reached when the library is unloaded, so every reader (each holds a reference to the
  // library) has ended, or at the process's end, when they no longer run: nothing to wait for.
}

SoundHandle Streamer::attach(int emitter, std::unique_ptr<OpenDecoder> decoder, std::unique_ptr<uint8_t[]> bytes) {
  auto feed = std::make_unique<Feed>(*this, emitter, std::move(decoder), std::move(bytes));
  if (!pool_) {
    auto pool = std::make_unique<Pool>();
    pool->wake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    pool->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pool->wake || !pool->stop) return SoundHandle();
    pool_ = pool.release();
  }
  // Without a reader the feed would play silence for good: the load fails instead.
  if (!startReaders()) return SoundHandle();
  {
    SrwGuard guard(pool_->lock);
    pool_->feeds.push_back(feed.get());
  }
  return SoundHandle(feed.release());
}

// Starts the readers a start that failed left missing; false when none runs. The count is
// logged when it falls short, once per count.
bool Streamer::startReaders() {
  Pool* pool = pool_;
  bool failed = false;
  while (pool->threadCount < kReaders) {
    pool->references.fetch_add(1);
    qv::UniqueHandle thread = startThread(Pool::main, pool, 64 * 1024);
    if (!thread) {
      pool->references.fetch_sub(1);
      failed = true;
      break;
    }
    pool->threads[pool->threadCount++] = std::move(thread);
  }
  if (failed && pool->threadCount != loggedReaderCount_) {
    loggedReaderCount_ = pool->threadCount;
    logFormat(256, "streaming: %d of %d reader threads running, no more could be started", pool->threadCount,
              kReaders);
  }
  return pool->threadCount > 0;
}

void Streamer::stop() {
  Pool* pool = pool_;
  if (!pool) return;
  pool_ = nullptr;
  loggedReaderCount_ = -1;
  pool->stopping.store(true);
  SetEvent(pool->stop.get());
  for (int i = 0; i < pool->threadCount; ++i) pool->threads[i].reset();
  pool->threadCount = 0;
  pool->dropReference();
}

void Streamer::wake() {
  if (pool_) SetEvent(pool_->wake.get());
}

double Streamer::cpuSeconds() const {
  double seconds = 0;
  if (pool_)
    for (int i = 0; i < pool_->threadCount; ++i) seconds += cpuSecondsOf(pool_->threads[i].get());
  return seconds;
}

// ---- A feed ----

Feed::Feed(Streamer& streamer, int emitter, std::unique_ptr<OpenDecoder> decoder, std::unique_ptr<uint8_t[]> bytes)
    : streamer_(streamer),
      emitter_(emitter),
      bytes_(std::move(bytes)),
      decoder_(std::move(decoder)),
      ring_(kStreamRingFrames) {}

void Feed::restart(bool loop) {
  loopRequested_.store(loop ? 1 : 0, std::memory_order_relaxed);
  requested_.fetch_add(1, std::memory_order_release);
  streamer_.wake();
}

void Feed::release() {
  Streamer::Pool* pool = streamer_.pool_;
  if (!pool || pool->threadCount == 0) {
    // No reader to close it (none could be started): the host does.
    if (pool) pool->drop(this);
    delete this;
    return;
  }
  released_.store(1, std::memory_order_release);
  SetEvent(pool->wake.get());
}

uint64_t Feed::read(float* out, uint64_t frames) {
  asked_.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
  const uint32_t request = requested_.load(std::memory_order_relaxed);
  if (served_.load(std::memory_order_acquire) != request) {
    // Restarted, and the reader has not rewound yet: silent until the first frames arrive.
    for (uint64_t i = 0; i < frames; ++i) out[i] = 0.0f;
    return frames;
  }
  // Loaded first: once `ended_` is seen, every frame of the sound is in the ring.
  const bool ended = ended_.load(std::memory_order_acquire) != 0;
  const size_t count = ring_.read(out, static_cast<size_t>(frames));
  if (count == frames || ended) return count;
  for (size_t i = count; i < frames; ++i) out[i] = 0.0f;
  dryReads_.fetch_add(1, std::memory_order_relaxed);
  streamer_.countDryRead();
  return frames;
}

size_t Feed::readyFrames() const {
  const uint32_t request = requested_.load(std::memory_order_relaxed);
  if (served_.load(std::memory_order_acquire) != request) return 0;
  if (ended_.load(std::memory_order_acquire) != 0) return SIZE_MAX;
  return ring_.readable();
}

bool Feed::needsWork() const {
  if (requested_.load(std::memory_order_acquire) != served_.load(std::memory_order_relaxed)) return true;
  if (inDrySpell_ || dryReads_.load(std::memory_order_relaxed) != dryLogged_) return true;
  return ended_.load(std::memory_order_relaxed) == 0 && ring_.writable() >= kFillMinimum;
}

double Feed::urgency() const {
  if (requested_.load(std::memory_order_acquire) != served_.load(std::memory_order_relaxed)) return -1.0;
  const uint32_t asked = asked_.load(std::memory_order_relaxed);
  return static_cast<double>(ring_.readable()) / static_cast<double>(asked > 0 ? asked : 1);
}

bool Feed::serve() {
  const uint32_t request = requested_.load(std::memory_order_acquire);
  if (request != served_.load(std::memory_order_relaxed)) {
    // The renderer keeps out of the ring until the request is published as served.
    loop_ = loopRequested_.load(std::memory_order_relaxed) != 0;
    ma_decoder_seek_to_pcm_frame(&decoder_->decoder, 0);
    ring_.reset();
    framesSinceStart_ = 0;
    failureLogged_ = false;
    ended_.store(0, std::memory_order_relaxed);
    fill(kStreamPrefillFrames);
    served_.store(request, std::memory_order_release);
    return true;
  }
  bool worked = false;
  if (ended_.load(std::memory_order_relaxed) == 0 && ring_.writable() >= kFillMinimum) {
    fill(kFillStep);
    worked = true;
  }
  logDrySpell(false);
  return worked;
}

void Feed::fill(size_t frames) {
  while (frames > 0 && ended_.load(std::memory_order_relaxed) == 0) {
    size_t span = 0;
    float* into = ring_.writeSpan(span);
    if (span == 0) return;
    if (span > frames) span = frames;
    ma_uint64 got = 0;
    const ma_result result = ma_decoder_read_pcm_frames(&decoder_->decoder, into, span, &got);
    // A corrupt stream's NaN or infinities must not settle in a filter or the reverb.
    for (ma_uint64 i = 0; i < got; ++i)
      if (!std::isfinite(into[i])) into[i] = 0.0f;
    ring_.commit(static_cast<size_t>(got));
    frames -= static_cast<size_t>(got);
    framesSinceStart_ += got;
    if (got < span) {
      // The end of the sound, or a read that failed, which the decoder reports the same way:
      // either way a looping sound goes on from its first frame in the same ring, unless a
      // whole pass gave nothing (an empty or unreadable stream).
      ma_result failure = takeReadError(decoder_->decoder);
      if (failure == MA_SUCCESS && result != MA_SUCCESS && result != MA_AT_END) failure = result;
      if (failure != MA_SUCCESS) logFailure("read", failure);
      if (loop_ && framesSinceStart_ > 0) {
        const ma_result seek = ma_decoder_seek_to_pcm_frame(&decoder_->decoder, 0);
        if (seek == MA_SUCCESS) {
          framesSinceStart_ = 0;
          continue;
        }
        logFailure("seek", seek);
      }
      ended_.store(1, std::memory_order_release);
    }
  }
}

// A failed read or seek ends the sound early (or, in a loop, the pass): one line per play,
// since a file that keeps failing would fail at every pass of a loop.
void Feed::logFailure(const char* call, ma_result result) {
  if (failureLogged_) return;
  failureLogged_ = true;
  logFormat(256, "stream %s failed: emitter %d, code %d, %llu frames in; the sound ends there", call, emitter_,
            static_cast<int>(result), static_cast<unsigned long long>(framesSinceStart_));
}

// One line per dry spell, when it ends (the ring holds two blocks again and no read came
// up short since the last look) or when the sound is let go: the log is a file, and a
// stream that stays dry would otherwise write a line per pass.
void Feed::logDrySpell(bool ending) {
  const uint32_t dry = dryReads_.load(std::memory_order_relaxed);
  if (dry != dryLogged_) {
    if (!inDrySpell_) {
      inDrySpell_ = true;
      spellFrom_ = dryLogged_;
    }
    dryLogged_ = dry;
    if (!ending) return;
  }
  if (!inDrySpell_) return;
  if (!ending && ended_.load(std::memory_order_relaxed) == 0 &&
      ring_.readable() < 2 * static_cast<size_t>(asked_.load(std::memory_order_relaxed)))
    return;
  inDrySpell_ = false;
  logFormat(256, "stream ran dry: emitter %d, %u blocks with missing frames", emitter_, dry - spellFrom_);
}

}  // namespace space
