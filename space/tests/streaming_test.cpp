// Sounds too long to decode at load, fed by the streaming thread: seamless loops, a stalled
// disk that must not reach the device thread, and what loading costs.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "miniaudio.h"
#include "fixtures.h"
#include "space_api.h"
#include "streaming.h"

namespace space::testing {
namespace {

constexpr size_t kLongest = 8 * 48000;  // the longest sound decoded whole at load

class StreamingTest : public Offline {
 protected:
  void TearDown() override {
    holdFileReadsForTesting(false);
    Offline::TearDown();
    ha_shutdown();
  }
  int loadFile(const std::string& path) {
    const int id = ha_create_emitter();
    writeFile("qv_space_filepath.tmp", path);
    EXPECT_EQ(ha_load_sound(id), 1) << path;
    return id;
  }
};

// Exact float samples that never repeat within the sound, so a dropped, doubled or stale
// frame anywhere shows.
std::vector<float> markedSound(size_t frames) {
  std::vector<float> sound(frames);
  for (size_t i = 0; i < frames; ++i) sound[i] = static_cast<float>(static_cast<int>(i % 4093) - 2046) / 4096.0f;
  sound[0] = 0.75f;
  return sound;
}

TEST_F(StreamingTest, LoopingStreamedSoundIsTheDecodedSoundRepeatedWithoutSeam) {
  const std::vector<float> sound = markedSound(kLongest + 5000);
  const std::vector<unsigned char> wav = floatWav(sound);
  const uint64_t decodesBefore = wholeDecodesForTesting();
  const uint64_t dryBefore = streamDryReadsForTesting();
  const int id = ha_create_emitter();
  ASSERT_EQ(ha_load_memory(id, wav.data(), static_cast<int>(wav.size())), 1);
  EXPECT_EQ(wholeDecodesForTesting(), decodesBefore) << "a sound known to be long is not decoded at load";
  ASSERT_TRUE(streamingThreadRunningForTesting());
  ha_set_emitter_pos(id, 1, 0, 0);  // right only, gain 1
  ha_play(id, 1);
  const size_t frames = 2 * sound.size() + 3000;  // past two loop points
  for (size_t at = 0; at < frames; at += 1024) {
    awaitStream(id);
    const Stereo out = render(1024);
    for (size_t j = 0; j < 1024; ++j)
      ASSERT_EQ(out.right[j], sound[(at + j) % sound.size()]) << "frame " << at + j;
  }
  EXPECT_EQ(ha_is_playing(id), 1);
  EXPECT_EQ(streamDryReadsForTesting(), dryBefore);
}

// While every file read waits (a stalled disk), the device callback still returns: the
// emitter goes silent when its ring runs dry, the event is logged, and the sound comes
// back once the disk does.
TEST_F(StreamingTest, StalledDiskNeverHoldsTheDeviceThread) {
  // 16-bit PCM: every block read reaches the disk, where a compressed file's few bytes
  // a second may already sit in the decoder's buffer.
  std::vector<int16_t> samples(kLongest + 48000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 2 ? 16000 : -16000);
  const std::vector<unsigned char> wav = pcm16Wav(samples, 48000);
  writeFile("long.wav", std::string(wav.begin(), wav.end()));
  const int id = loadFile("long.wav");
  ha_set_emitter_pos(id, 1, 0, 0);
  ha_play(id, 1);
  awaitStream(id, kStreamRingFrames - 2048);
  holdFileReadsForTesting(true);
  const uint64_t dryBefore = streamDryReadsForTesting();

  std::atomic<bool> done{false};
  Stereo out;
  std::thread device([&] {
    out = render(48 * 1024);  // a second of audio, three times what the ring holds
    done = true;
  });
  for (int waited = 0; !done && waited < 30000; ++waited) Sleep(1);
  const bool returned = done;
  holdFileReadsForTesting(false);
  device.join();
  ASSERT_TRUE(returned) << "the device callback waited for the disk";

  EXPECT_GT(streamDryReadsForTesting(), dryBefore);
  float early = 0;
  for (size_t j = 0; j < 4096; ++j) early = std::max(early, std::fabs(out.right[j]));
  EXPECT_GT(early, 0.4f) << "the ring's frames play";
  for (size_t j = out.right.size() - 8192; j < out.right.size(); ++j)
    ASSERT_EQ(out.right[j], 0.0f) << "frame " << j << ": nothing stale is repeated";

  awaitStream(id);
  float back = 0;
  const Stereo after = render(1024);
  for (float v : after.right) back = std::max(back, std::fabs(v));
  EXPECT_GT(back, 0.4f) << "the sound resumes";
  bool logged = false;
  for (int waited = 0; !logged && waited < 10000; ++waited) {
    for (const std::string& line : readLines("qv_space_log.txt"))
      logged = logged || line.rfind("stream ran dry: emitter " + std::to_string(id) + ",", 0) == 0;
    if (!logged) Sleep(1);
  }
  EXPECT_TRUE(logged);
}

// How long the game's thread may take in a call while a file's reads are held. The calls
// take well under a millisecond; the bound leaves room for a scheduler's time slice or two
// on a busy machine, and is still a hundredth of the held read, which is what it catches.
constexpr double kGameCallBoundMs = 50.0;
// The fault loop's bound for the game's calls: it runs hundreds of scenarios, and on a
// loaded machine single calls there take 50-130 ms from scheduling alone; its stalls are
// far longer, so a call that waits for one still fails.
constexpr double kLoopCallBoundMs = 200.0;

double millisecondsOf(const std::function<void()>& call) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  call();
  QueryPerformanceCounter(&end);
  return 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A device callback at the real pace, one block every 21.3 ms, on a thread of its own.
class PacedDevice {
 public:
  PacedDevice()
      : thread_([this] {
          const auto period = std::chrono::microseconds(21333);
          auto next = std::chrono::steady_clock::now();
          std::vector<float> buffer(2 * 1024);
          while (!stop_.load()) {
            renderForTesting(buffer.data(), 1024);
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next > now) Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
          }
        }) {}
  ~PacedDevice() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string longPcmWav() {
  // 16-bit PCM: every block read reaches the disk, where a compressed file's few bytes a
  // second may already sit in the decoder's buffer.
  std::vector<int16_t> samples(kLongest + 48000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 2 ? 16000 : -16000);
  const std::vector<unsigned char> wav = pcm16Wav(samples, 48000);
  return std::string(wav.begin(), wav.end());
}

// Eight looping streams from eight files, and one file's reads held for two seconds (a busy
// disk, a network folder): the game's calls on the stalled emitter return at once, the
// seven others never run dry, and the dry spell is logged once, with its count.
TEST_F(StreamingTest, OneStalledFileReachesNeitherTheGameNorTheOtherStreams) {
  const std::string wav = longPcmWav();
  std::vector<int> ids;
  for (int i = 0; i < 8; ++i) {
    writeFile("stream" + std::to_string(i) + ".wav", wav);
    ids.push_back(loadFile("stream" + std::to_string(i) + ".wav"));
    ha_set_emitter_pos(ids.back(), 1, 0, 0);
    ha_play(ids.back(), 1);
  }
  writeFile("spare.wav", wav);
  for (int id : ids) awaitStream(id, kStreamRingFrames - 2048);
  const int stalled = ids[0];
  PacedDevice device;
  const auto heldAt = std::chrono::steady_clock::now();
  holdReadsOfFilesForTesting("stream0.wav");
  // Its reader comes back for more once the ring has room and waits in the read; the
  // emitter plays what the ring held and then runs dry.
  for (int waited = 0; emitterDryReadsForTesting(stalled) == 0 && waited < 5000; ++waited) Sleep(1);
  ASSERT_GT(emitterDryReadsForTesting(stalled), 0u);
  const int spare = ha_create_emitter();
  writeFile("qv_space_filepath.tmp", "spare.wav");

  struct Call {
    const char* name;
    std::function<void()> run;
  } calls[] = {
      {"ha_play", [&] { ha_play(stalled, 1); }},
      {"ha_stop", [&] { ha_stop(stalled); }},
      {"ha_play again", [&] { ha_play(stalled, 1); }},
      {"ha_load_sound of a streamed sound", [&] { EXPECT_EQ(ha_load_sound(spare), 1); }},
      {"ha_destroy_emitter", [&] { ha_destroy_emitter(stalled); }},
  };
  for (Call& call : calls) {
    const double ms = millisecondsOf(call.run);
    EXPECT_LE(ms, kGameCallBoundMs) << call.name;
    std::printf("%s: %.2f ms with a file's reads held\n", call.name, ms);
  }
  while (std::chrono::steady_clock::now() - heldAt < std::chrono::seconds(2)) Sleep(10);
  device.stop();
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(emitterDryReadsForTesting(ids[i]), 0u) << "emitter " << ids[i];
  const double shutdownMs = millisecondsOf([] { ha_shutdown(); });
  EXPECT_LE(shutdownMs, kGameCallBoundMs) << "ha_shutdown";
  std::printf("ha_shutdown: %.2f ms with a file's reads held\n", shutdownMs);

  holdFileReadsForTesting(false);
  std::vector<std::string> dry;
  for (int waited = 0; dry.empty() && waited < 5000; ++waited) {
    Sleep(1);
    for (const std::string& line : readLines("qv_space_log.txt"))
      if (line.rfind("stream ran dry:", 0) == 0) dry.push_back(line);
  }
  Sleep(50);
  dry.clear();
  for (const std::string& line : readLines("qv_space_log.txt"))
    if (line.rfind("stream ran dry:", 0) == 0) dry.push_back(line);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0].rfind("stream ran dry: emitter " + std::to_string(stalled) + ", ", 0), 0u) << dry[0];
}

// The game shuts down and starts again at once while a reader waits in a read of the old
// session's file: the new session's streams play meanwhile, and once the read returns the
// old reader closes the file it held and ends.
TEST_F(StreamingTest, AReaderStalledAcrossShutdownClosesItsFileOnceTheReadReturns) {
  const std::string wav = longPcmWav();
  writeFile("old.wav", wav);
  const int old = loadFile("old.wav");
  ha_set_emitter_pos(old, 1, 0, 0);
  ha_play(old, 1);
  awaitStream(old, kStreamRingFrames - 2048);
  holdReadsOfFilesForTesting("old.wav");
  {
    PacedDevice device;
    for (int waited = 0; emitterDryReadsForTesting(old) == 0 && waited < 5000; ++waited) Sleep(1);
    device.stop();
  }
  ASSERT_GT(emitterDryReadsForTesting(old), 0u) << "the reader never waited in the held read";
  EXPECT_LE(millisecondsOf([] { ha_shutdown(); }), kGameCallBoundMs) << "ha_shutdown";

  // A tone: the held file's alternate samples lie at the top of the band, where air
  // absorption leaves little to hear.
  const int fresh = loadFile(std::string(QV_SPACE_FIXTURES) + "\\tone_10s.ogg");
  ha_play(fresh, 1);
  awaitStream(fresh);
  auto loudestOf = [](const Stereo& out) {
    float loudest = 0;
    for (float v : out.left) loudest = std::max(loudest, std::fabs(v));
    return loudest;
  };
  EXPECT_GT(loudestOf(render(4096)), 0.1f) << "the new session's stream while the old read waits";
  auto openAlone = [] {
    HANDLE alone = CreateFileA("old.wav", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (alone == INVALID_HANDLE_VALUE) return false;
    CloseHandle(alone);
    return true;
  };
  ASSERT_FALSE(openAlone()) << "the stalled reader should still hold the old file";

  holdFileReadsForTesting(false);
  bool closed = false;
  for (int waited = 0; !closed && waited < 5000; waited += 10) {
    closed = openAlone();
    if (!closed) Sleep(10);
  }
  EXPECT_TRUE(closed) << "the old session's file is still open after its read returned";
  awaitStream(fresh);
  EXPECT_GT(loudestOf(render(4096)), 0.1f) << "the new session's stream after the old reader ended";
}

// With no stream left, the readers sleep until a stream asks for them.
TEST_F(StreamingTest, ReadersSleepWhileNoStreamPlays) {
  writeFile("long.wav", longPcmWav());
  const int id = loadFile("long.wav");
  ha_play(id, 1);
  awaitStream(id);
  render(8192);
  ha_destroy_emitter(id);
  Sleep(100);
  const double before = streamingThreadCpuSecondsForTesting();
  Sleep(1000);
  EXPECT_LT(streamingThreadCpuSecondsForTesting() - before, 0.002);
}

bool logHas(const std::string& prefix) {
  for (const std::string& line : readLines("qv_space_log.txt"))
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// The module's main scenario (start, a short and a streamed sound loaded from files, played,
// looped, stopped, destroyed, shut down, started again) with one seam misbehaving at its
// Nth use, N = 1, 2, ... until a run the fault never reached. No call of the game's thread
// that reads no file of its own may wait past its bound (the device's start and stop past
// theirs), a failure says so in the log, and once the seam behaves the library starts again.
TEST_F(StreamingTest, EachFileCallDeviceCallThreadStartAndAllocationFailingOrStallingAtItsNthUse) {
  const std::vector<unsigned char> shortWav = floatWav(ramp(3000, 1.0f / 4096.0f));
  writeFile("short.wav", std::string(shortWav.begin(), shortWav.end()));
  writeFile("long.wav", longPcmWav());
  // A file stall well past the loop's bound: a call that waited for the disk takes it all.
  constexpr uint32_t kStallMs = 400;
  // A driver that hangs: well past the time the game's thread waits for it.
  constexpr uint32_t kDeviceStallMs = 4 * kDeviceAnswerMs;
  // ha_init opens the audio context and looks for Steam Audio, and ha_shutdown closes them,
  // which take their time under Wine on a busy machine; the bounds leave room for that and
  // stay well below the device's stall. The seams that reach no device leave the start out,
  // so that the bound of ha_shutdown stays below their stall.
  constexpr double kStartBoundMs = 2.5 * kDeviceAnswerMs;
  constexpr double kShutdownBoundMs = 2.0 * kDeviceAnswerMs;
  struct Seam {
    const char* name;
    std::function<void(uint64_t nth, uint32_t stallMs)> arm;
    std::function<uint64_t()> uses;
    uint32_t stallMs;          // 0: the seam is only failed
    const char* failedLine;    // logged when the fault was reached, if the seam has its own line
    const char* stalledLine;
    bool starts;               // the scenario starts the library (and its device)
  } seams[] = {
      {"file open", [](uint64_t n, uint32_t ms) { fileFaultForTesting(FileCall::open, n, ms); },
       [] { return fileCallsForTesting(FileCall::open); }, kStallMs, nullptr, nullptr, false},
      {"file read", [](uint64_t n, uint32_t ms) { fileFaultForTesting(FileCall::read, n, ms); },
       [] { return fileCallsForTesting(FileCall::read); }, kStallMs, nullptr, nullptr, false},
      {"file seek", [](uint64_t n, uint32_t ms) { fileFaultForTesting(FileCall::seek, n, ms); },
       [] { return fileCallsForTesting(FileCall::seek); }, kStallMs, nullptr, nullptr, false},
      {"allocation", [](uint64_t n, uint32_t) { failAllocationForTesting(n); }, [] { return allocationsForTesting(); },
       0, nullptr, nullptr, false},
      {"device open", [](uint64_t n, uint32_t ms) { deviceFaultForTesting(DeviceCall::open, n, ms); },
       [] { return deviceCallsForTesting(DeviceCall::open); }, kDeviceStallMs, "FAIL ma_device_init",
       "audio device did not answer ma_device_init within ", true},
      {"device start", [](uint64_t n, uint32_t ms) { deviceFaultForTesting(DeviceCall::start, n, ms); },
       [] { return deviceCallsForTesting(DeviceCall::start); }, kDeviceStallMs, "FAIL ma_device_start",
       "audio device did not answer ma_device_start within ", true},
      {"device stop", [](uint64_t n, uint32_t ms) { deviceFaultForTesting(DeviceCall::stop, n, ms); },
       [] { return deviceCallsForTesting(DeviceCall::stop); }, kDeviceStallMs, "FAIL ma_device_stop",
       "audio device did not answer ma_device_stop within ", true},
      // From the Nth on: a process out of threads stays so for a while.
      {"thread start", [](uint64_t n, uint32_t) { threadStartFaultForTesting(n, true); },
       [] { return threadStartsForTesting(); }, 0, nullptr, nullptr, true},
  };
  for (const Seam& seam : seams) {
    for (bool stalling : {false, true}) {
      if (stalling && seam.stallMs == 0) continue;
      const uint32_t stallMs = stalling ? seam.stallMs : 0;
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << seam.name << (stallMs ? " stalls" : " fails") << " at use " << n);
        std::remove("qv_space_log.txt");
        seam.arm(n, stallMs);
        auto bounded = [](const char* what, const std::function<void()>& call, double boundMs = kLoopCallBoundMs) {
          const double ms = millisecondsOf(call);
          EXPECT_LE(ms, boundMs) << what;
        };
        int started = 1;
        if (seam.starts) bounded("ha_init", [&] { started = ha_init(); }, kStartBoundMs);
        if (!started) {
          EXPECT_TRUE(logHas("FAIL ma_device_start") || logHas("FAIL ma_device_init"));
        }
        auto load = [](int id, const char* file) {
          writeFile("qv_space_filepath.tmp", file);
          const int loaded = ha_load_sound(id);
          if (!loaded) {
            const std::vector<std::string> log = readLines("qv_space_log.txt");
            EXPECT_TRUE(!log.empty() && log.back().rfind("load_sound fail: ", 0) == 0) << (log.empty() ? "" : log.back());
          }
          return loaded;
        };
        const int a = ha_create_emitter(), b = ha_create_emitter();
        const int shortLoaded = load(a, "short.wav");
        const int longLoaded = load(b, "long.wav");
        bounded("ha_play", [&] {
          ha_play(a, 1);
          ha_play(b, 1);
        });
        EXPECT_EQ(ha_is_playing(a), shortLoaded);
        EXPECT_EQ(ha_is_playing(b), longLoaded);
        for (int block = 0; block < 6; ++block) {
          render(1024);
          Sleep(1);
        }
        bounded("ha_stop", [&] { ha_stop(a); });
        bounded("ha_play once", [&] { ha_play(b, 0); });
        render(4096);
        bounded("ha_destroy_emitter", [&] {
          ha_destroy_emitter(a);
          ha_destroy_emitter(b);
        });
        const double shutdownBoundMs = seam.starts ? kShutdownBoundMs : kLoopCallBoundMs;
        bounded("ha_shutdown", [] { ha_shutdown(); }, shutdownBoundMs);
        if (seam.starts) {
          bounded("ha_init again", [&] { started = ha_init(); }, kStartBoundMs);
          if (!started) {
            EXPECT_TRUE(logHas("FAIL ma_device_start") || logHas("FAIL ma_device_init"));
          }
          bounded("ha_shutdown again", [] { ha_shutdown(); }, shutdownBoundMs);
        }
        const bool reached = seam.uses() >= n;
        seam.arm(0, 0);
        if (reached && (stallMs ? seam.stalledLine : seam.failedLine)) {
          EXPECT_TRUE(logHas(stallMs ? seam.stalledLine : seam.failedLine));
        }
        if (seam.starts) {
          // The driver answers again: the call left behind closes its device, and a start works.
          for (int waited = 0; deviceCallsAwaitedForTesting() != 0 && waited < 5000; waited += 10) Sleep(10);
          EXPECT_EQ(deviceCallsAwaitedForTesting(), 0);
          EXPECT_EQ(ha_init(), 1);
          ha_shutdown();
        }
        if (!reached) break;
      }
    }
  }
}

// When threads cannot be started, a stream has no reader and would play silence for good:
// its load fails and says why. With some readers running the stream plays, and the shortfall
// is logged once.
TEST_F(StreamingTest, AStreamWithoutAReaderThreadFailsToLoad) {
  writeFile("long.wav", longPcmWav());
  const std::vector<float> longSound = constant(kLongest + 1, 0.25f);
  const std::vector<unsigned char> longBytes = floatWav(longSound);
  struct Case {
    uint64_t failingStart;
    bool andAfter;
    int loaded;
    const char* shortfall;  // null: every reader started
  } cases[] = {
      {1, true, 0, "streaming: 0 of 4 reader threads running, no more could be started"},
      {2, true, 1, "streaming: 1 of 4 reader threads running, no more could be started"},
      {4, false, 1, "streaming: 3 of 4 reader threads running, no more could be started"},
      {5, true, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "thread start " << c.failingStart << (c.andAfter ? " on" : " alone") << " fails");
    std::remove("qv_space_log.txt");
    threadStartFaultForTesting(c.failingStart, c.andAfter);
    const int id = ha_create_emitter();
    writeFile("qv_space_filepath.tmp", "long.wav");
    EXPECT_EQ(ha_load_sound(id), c.loaded);
    const std::vector<std::string> log = readLines("qv_space_log.txt");
    if (c.loaded == 0) {
      EXPECT_EQ(log.back(), "load_sound fail: no thread could be started to read the stream");
      const int fromMemory = ha_create_emitter();
      EXPECT_EQ(ha_load_memory(fromMemory, longBytes.data(), static_cast<int>(longBytes.size())), 0);
      EXPECT_EQ(readLines("qv_space_log.txt").back(), "load_memory failed: no thread could be started to read the stream");
      ha_play(id, 1);
      EXPECT_EQ(ha_is_playing(id), 0) << "the game sees there is nothing to play";
    } else {
      ha_set_emitter_pos(id, 1, 0, 0);
      ha_play(id, 0);
      awaitStream(id);
      float loudest = 0;
      for (float v : render(2048).right) loudest = std::max(loudest, std::fabs(v));
      EXPECT_GT(loudest, 0.4f);
    }
    int shortfalls = 0;
    for (const std::string& line : readLines("qv_space_log.txt")) shortfalls += line.rfind("streaming: ", 0) == 0;
    EXPECT_EQ(shortfalls, c.shortfall ? 1 : 0);
    if (c.shortfall) {
      EXPECT_TRUE(logHas(c.shortfall));
    }
    // Threads to spare again: the next stream tops the readers up.
    threadStartFaultForTesting(0, false);
    const int later = ha_create_emitter();
    EXPECT_EQ(ha_load_sound(later), 1);
    ha_shutdown();
  }
}

// A file whose reads start failing in the middle of a stream (a network folder gone, a bad
// sector) ends the sound there, or a looping one at its next pass, since the decoder reports
// a failed read as the sound's end; the failure is logged once per play. (A single failed
// read is retried by the decoder's own loop and lost nothing.)
TEST_F(StreamingTest, AReadFailingMidStreamIsLoggedOnce) {
  writeFile("long.wav", longPcmWav());
  const size_t soundFrames = kLongest + 48000;
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "looping" : "played once");
    std::remove("qv_space_log.txt");
    const int id = loadFile("long.wav");
    ha_play(id, loop ? 1 : 0);
    awaitStream(id, kStreamRingFrames - 2048);
    // The ring is full: the reader's next reads are of frames past the prefill.
    fileFaultForTesting(FileCall::read, 3, 0, true);
    size_t rendered = 0;
    while (ha_is_playing(id) && rendered < 2 * soundFrames) {
      awaitStream(id);
      render(1024);
      rendered += 1024;
    }
    fileFaultForTesting(FileCall::read, 0, 0);
    EXPECT_EQ(ha_is_playing(id), 0);
    EXPECT_LT(rendered, soundFrames / 2) << "the sound went on past the failed reads";
    int failures = 0;
    for (const std::string& line : readLines("qv_space_log.txt"))
      failures += line.rfind("stream read failed: emitter " + std::to_string(id) + ", code ", 0) == 0;
    EXPECT_EQ(failures, 1);
    ha_destroy_emitter(id);
  }
}

// Sounds known to be long stream without a decode at load: WAV and FLAC by their headers,
// Ogg Vorbis by its last page.
TEST_F(StreamingTest, LongSoundsAreNotDecodedAtLoad) {
  const std::vector<unsigned char> wav = floatWav(constant(kLongest + 1, 0.25f));
  writeFile("long.wav", std::string(wav.begin(), wav.end()));
  for (const std::string& path : {std::string(QV_SPACE_FIXTURES) + "\\tone_10s.ogg", std::string("long.wav")}) {
    SCOPED_TRACE(path);
    const uint64_t before = wholeDecodesForTesting();
    const int id = loadFile(path);
    EXPECT_EQ(wholeDecodesForTesting(), before);
    ha_play(id, 0);
    awaitStream(id);
    float loudest = 0;
    for (float v : render(2048).left) loudest = std::max(loudest, std::fabs(v));
    EXPECT_GT(loudest, 0.1f);
    ha_destroy_emitter(id);
  }
}

// A low-bit-rate MP3 is too small for its size to tell its length: its frames do. The one
// over 8 s streams without a decode at load; the one under is decoded once and plays
// exactly as a decoder of its own decodes it (measuring must not disturb the decode).
TEST_F(StreamingTest, SmallMp3sAreMeasuredBeforeAnyDecode) {
  struct Case {
    const char* file;
    bool streams;
  } cases[] = {{"tone_9s_32k.mp3", true}, {"tone_7s_32k.mp3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(QV_SPACE_FIXTURES) + "\\" + c.file;
    const uint64_t before = wholeDecodesForTesting();
    const int id = ha_create_emitter();
    writeFile("qv_space_filepath.tmp", path);
    ASSERT_EQ(ha_load_sound(id), 1);
    EXPECT_EQ(wholeDecodesForTesting(), before + (c.streams ? 0 : 1));
    ha_set_emitter_pos(id, 1, 0, 0);  // right only, gain 1
    ha_play(id, 0);
    std::vector<float> played;
    for (int block = 0; block < 64; ++block) {
      if (c.streams) awaitStream(id);
      const Stereo out = render(1024);
      played.insert(played.end(), out.right.begin(), out.right.end());
    }
    ma_decoder decoder;
    const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, 48000);
    ASSERT_EQ(ma_decoder_init_file(path.c_str(), &config, &decoder), MA_SUCCESS);
    std::vector<float> decoded(played.size());
    ma_uint64 read = 0;
    ma_decoder_read_pcm_frames(&decoder, decoded.data(), decoded.size(), &read);
    ma_decoder_uninit(&decoder);
    ASSERT_EQ(read, decoded.size());
    for (size_t j = 0; j < played.size(); ++j) ASSERT_EQ(played[j], decoded[j]) << "frame " << j;
    ha_destroy_emitter(id);
  }
}

TEST_F(StreamingTest, FilesLoadedTwiceShareOneDecodeUntilTheirBytesChange) {
  const std::vector<float> first = ramp(3000, 1.0f / 4096.0f);
  std::vector<float> changed = first;
  changed[1000] = -0.5f;
  const std::vector<unsigned char> firstWav = floatWav(first), changedWav = floatWav(changed);
  writeFile("step.wav", std::string(firstWav.begin(), firstWav.end()));
  const uint64_t before = wholeDecodesForTesting();
  const int a = loadFile("step.wav");
  const int b = loadFile("step.wav");
  EXPECT_EQ(wholeDecodesForTesting(), before + 1);
  writeFile("step.wav", std::string(changedWav.begin(), changedWav.end()));
  const int c = loadFile("step.wav");
  EXPECT_EQ(wholeDecodesForTesting(), before + 2) << "a changed file is decoded afresh";
  ha_set_emitter_pos(a, -1, 0, 0);
  ha_set_emitter_pos(c, 1, 0, 0);
  ha_play(a, 0);
  ha_play(c, 0);
  const Stereo out = render(3072);
  EXPECT_EQ(out.left[1000], first[1000]);
  EXPECT_EQ(out.right[1000], -0.5f);
  (void)b;
}

// Short of memory while decoding: the load fails and nothing keeps the file open.
TEST_F(StreamingTest, FailedDecodeClosesTheFile) {
  const std::vector<unsigned char> wav = floatWav(ramp(3000, 1.0f / 4096.0f));
  writeFile("held.wav", std::string(wav.begin(), wav.end()));
  failNextDecodeForTesting();
  const int id = ha_create_emitter();
  writeFile("qv_space_filepath.tmp", "held.wav");
  EXPECT_EQ(ha_load_sound(id), 0);
  EXPECT_EQ(readLines("qv_space_log.txt").back(), "load_sound fail: out of memory");
  ha_play(id, 1);
  EXPECT_EQ(ha_is_playing(id), 0);
  HANDLE alone = CreateFileA("held.wav", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "the file is still open, error " << GetLastError();
  if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
}

TEST_F(StreamingTest, ShutdownEndsTheStreamingThread) {
  const int id = loadFile(std::string(QV_SPACE_FIXTURES) + "\\tone_10s.ogg");
  ha_play(id, 1);
  EXPECT_TRUE(streamingThreadRunningForTesting());
  ha_shutdown();
  EXPECT_FALSE(streamingThreadRunningForTesting());
  EXPECT_EQ(ha_is_playing(id), 1) << "shut-down leaves the flag as it was";
  const int again = loadFile(std::string(QV_SPACE_FIXTURES) + "\\tone_10s.ogg");
  ha_play(again, 0);
  EXPECT_TRUE(streamingThreadRunningForTesting()) << "a later stream starts it again";
  awaitStream(again);
  const Stereo out = render(4096);
  float loudest = 0;
  for (float v : out.left) loudest = std::max(loudest, std::fabs(v));
  EXPECT_GT(loudest, 0.1f);
}

}  // namespace
}  // namespace space::testing
