#include "recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "scripted_capture.h"
#include "timeline_check.h"
#include "voice_writer.h"

namespace taper {
namespace {

using testing::codedPacket;
using testing::codeOf;
using testing::constantPacket;
using testing::DriftingClock;
using testing::TimelineSink;
using testing::kTicksPerMs;
using testing::MemorySink;
using testing::ScriptedClock;
using testing::ScriptedPacket;
using testing::ScriptedSource;
using testing::VoiceWriter;
using testing::Wake;
using testing::wakeWith;

// One recording driven by a scripted stream and clock; voice on when asked.
struct Session {
  explicit Session(CaptureFormat format, bool withVoice = false, WavSink* otherSink = nullptr,
                   std::int64_t counterFrequency = 10'000'000)
      : source(clock, format), writer(otherSink ? *otherSink : sink, format.sampleRate) {
    clock.frequency = counterFrequency;
    if (withVoice) {
      memory.assign(kVoiceBlockBytes / 8, 0);
      voiceWriter = std::make_unique<VoiceWriter>(memory.data());
      voiceWriter->init();
      block = std::make_unique<VoiceBlock>(memory.data());
    }
    recorder = std::make_unique<Recorder>(source, clock, writer, block.get());
    recorder->begin();
  }
  // The counter position of a moment ms after the start, as WASAPI and the writer stamp it.
  std::uint64_t at(double ms) const {
    return static_cast<std::uint64_t>(recorder->startTime100ns() + static_cast<std::int64_t>(ms * kTicksPerMs));
  }
  StopReason runFor(int checks) {
    clock.stopAfterChecks = checks;
    const StopReason reason = recorder->run();
    recorder->finish();
    return reason;
  }

  double nowMs() const { return (clock.now100ns() - static_cast<double>(recorder->startTime100ns())) / kTicksPerMs; }

  ScriptedClock clock;
  ScriptedSource source;
  MemorySink sink;
  WavWriter writer;
  std::vector<std::uint64_t> memory;
  std::unique_ptr<VoiceWriter> voiceWriter;
  std::unique_ptr<VoiceBlock> block;
  std::unique_ptr<Recorder> recorder;
};

TEST(RecorderDirect, PacketsOfEachFormatAreConvertedAndAppendedInOrder) {
  struct {
    const char* name;
    CaptureFormat format;
    std::vector<std::uint8_t> bytes;  // two frames
    std::vector<std::int16_t> expected;
  } cases[] = {
      {"float stereo", {48000, 2, SampleKind::Float32}, testing::bytesOf<float>({0.5f, -0.5f, 2.0f, -1.0f}),
       {16383, -16383, 32767, -32767}},
      {"16-bit mono", {44100, 1, SampleKind::Int16}, testing::bytesOf<std::int16_t>({100, -100}), {100, 100, -100, -100}},
      {"24-bit stereo", {48000, 2, SampleKind::Int24}, {0, 0x34, 0x12, 0, 0xCC, 0xED, 0, 1, 0, 0, 2, 0},
       {0x1234, -0x1234, 1, 2}},
      {"32-bit stereo", {96000, 2, SampleKind::Int32}, testing::bytesOf<std::int32_t>({0x10000, -0x20000, 0x7FFFFFFF, 0}),
       {1, -2, 32767, 0}},
      {"float 5.1", {48000, 6, SampleKind::Float32},
       testing::bytesOf<float>({0.25f, 0.5f, 1, 1, 1, 1, -0.25f, -0.5f, 1, 1, 1, 1}), {8191, 16383, -8191, -16383}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.format);
    Wake wake;
    for (int i = 0; i < 2; ++i) s.source.script.push_back(wake);
    s.source.script[0].packets.push_back({c.bytes, 2, 0, 0});
    s.source.script[1].packets.push_back({c.bytes, 2, 0, 0});
    s.source.script[1].packets.push_back({c.bytes, 2, kSilentFlag, 0});
    s.source.script[1].packets.push_back({c.bytes, 2, 0, 0});
    EXPECT_EQ(s.runFor(2), StopReason::StopRequested);
    // The file ends at the clock: two cycles of 10 ms, silence after the packets.
    const std::uint64_t due = c.format.sampleRate / 50;
    ASSERT_EQ(s.sink.frames(), due);
    EXPECT_EQ(s.sink.u32At(24), c.format.sampleRate);
    EXPECT_EQ(s.sink.u32At(40), due * 4) << "finishing rewrites the header";
    for (std::size_t f : {0, 1, 2, 3, 6, 7})
      for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(s.sink.sample(f, ch), c.expected[(f % 2) * 2 + ch]);
    EXPECT_EQ(s.sink.sample(4, 0), 0);
    EXPECT_EQ(s.sink.sample(5, 1), 0);
    EXPECT_EQ(s.sink.sample(8, 0), 0);
    EXPECT_EQ(s.source.released, (std::vector<std::uint32_t>{2, 2, 2, 2}));
  }
}

TEST(RecorderDirect, TheFileFollowsTheClockThroughSilenceAndStalls) {
  // After each number of 10-ms cycles with nothing captured, the frames the file holds:
  // silence up to a fifth of a second (the device buffer) behind the clock, where no
  // packet still to come can belong.
  struct {
    int cycles;
    std::uint64_t frames;
  } cases[] = {
      {1, 0},
      {20, 0},    // 200 ms: exactly the lag, nothing yet
      {21, 480},  // 210 ms
      {37, 17760 - 9600},
  };
  Session s({48000, 2, SampleKind::Float32});
  s.clock.stopAfterChecks = 1;
  s.recorder->run();
  s.clock.stopAfterChecks = -1;
  int done = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycles);
    for (; done < c.cycles; ++done) ASSERT_TRUE(s.recorder->cycle());
    EXPECT_EQ(s.sink.frames(), c.frames);
  }
  // Finishing brings the file to the clock: ten silent seconds give ten seconds of zeros.
  for (; done < 1000; ++done) ASSERT_TRUE(s.recorder->cycle());
  s.recorder->finish();
  EXPECT_EQ(s.sink.frames(), 480000u);
  for (std::uint64_t f = 0; f < s.sink.frames(); f += 997) ASSERT_EQ(s.sink.sample(f, 0), 0);
}

TEST(RecorderDirect, AStalledUnstampedSourceThatResumesIsNotOverwrittenOrShifted) {
  // 480 frames every 10 ms, then the stream stalls for a second, then resumes.
  Session s({48000, 2, SampleKind::Int16});
  for (int i = 0; i < 50; ++i) {
    Wake w;
    w.packets.push_back(constantPacket(480, 1000, -1000));
    s.source.script.push_back(w);
  }
  for (int i = 0; i < 100; ++i) s.source.script.push_back(Wake{});
  for (int i = 0; i < 50; ++i) {
    Wake w;
    w.packets.push_back(constantPacket(480, 2000, -2000));
    s.source.script.push_back(w);
  }
  s.runFor(200);
  // 0.5 s of sound, then silence filling the stall to a fifth of a second behind the clock
  // (1.5 s), the resumed sound after it, and silence to the clock at the end (2 s).
  EXPECT_EQ(s.sink.sample(0, 0), 1000);
  EXPECT_EQ(s.sink.sample(23999, 1), -1000);
  EXPECT_EQ(s.sink.sample(24000, 0), 0);
  const std::uint64_t resumed = 72000 - 9600;
  EXPECT_EQ(s.sink.sample(resumed - 1, 1), 0);
  EXPECT_EQ(s.sink.sample(resumed, 0), 2000);
  EXPECT_EQ(s.sink.sample(resumed + 23999, 1), -2000);
  EXPECT_EQ(s.sink.sample(resumed + 24000, 0), 0);
  EXPECT_EQ(s.sink.frames(), 96000u);
}

// At each wake, every whole packet of a continuous coded stream whose last frame has
// played, stamped by the device's clock, and numbered by the device when asked (a device
// position of 0 for every packet says nothing).
void feedContinuous(Session& s, DriftingClock& device, std::uint32_t packetFrames, bool numbered) {
  auto next = std::make_shared<std::uint64_t>(0);
  s.source.generate = [&s, &device, next, packetFrames, numbered] {
    std::vector<ScriptedPacket> packets;
    while (device.trueMs(static_cast<double>(*next + packetFrames)) <= s.nowMs()) {
      packets.push_back(codedPacket(*next, packetFrames, s.at(device.stampMs(static_cast<double>(*next))),
                                    numbered ? 1000 + *next : 0));
      *next += packetFrames;
    }
    return packets;
  };
}

struct ClockCase {
  const char* name;
  double ppm;
  double jitterUs;
  double seconds;
  bool numbered = true;
  double worstMs = 1.0;  // how far a frame may land from its time
};

// Checks a continuous stream's file: whole, each frame within a millisecond of its time,
// drift taken a frame at a time and seldom, the length the clock's.
void expectWholeAndOnTime(const ClockCase& c, const TimelineSink& sink, double rate, std::uint64_t due,
                          bool correctionsCounted = true) {
  if (c.jitterUs > 1000) {
    // Stamps that stray by milliseconds are taken for the moments of capture until one gives
    // them away: before that, a late one may be taken for a pause, and open a hole.
    EXPECT_LE(sink.holeRuns, 2u);
    EXPECT_LE(sink.lastHoleEnd, rate / 10) << "a hole after the first 100 ms";
  } else {
    EXPECT_EQ(sink.holesInside, 0u);
  }
  EXPECT_EQ(sink.overwrites, 0u);
  EXPECT_EQ(sink.jumps, 0u);
  EXPECT_LE(sink.worstMs, c.worstMs);
  EXPECT_GT(sink.coded, static_cast<std::uint64_t>((c.seconds - 1) * rate));
  EXPECT_NEAR(static_cast<double>(sink.frames), static_cast<double>(due), rate / 1000);
  if (!correctionsCounted) return;
  const double drift = std::fabs(c.ppm) * 1e-6 * c.seconds * rate;
  if (c.jitterUs <= 20) {
    EXPECT_LE(static_cast<double>(sink.holds + sink.skips), drift + 2);
    EXPECT_GE(static_cast<double>(sink.holds + sink.skips), drift - rate / 1000);
    EXPECT_EQ(c.ppm < 0 ? sink.skips : sink.holds, 0u) << "a correction against the drift";
  }
  if (sink.holds + sink.skips > 1) {
    // Within the drift budget, one frame per 1e6 / ppm frames at any rate.
    EXPECT_GE(sink.closestCorrections, 1e6 / kDriftBudgetPpm - 2) << "corrections in bursts";
  }
}

TEST(RecorderDirect, ContinuousSoundStaysWholeAndOnTimeWhateverTheDevicesClock) {
  const ClockCase cases[] = {
      {"device 50 ppm slow for two hours", -50, 0, 7200},
      {"device 50 ppm fast for two hours", 50, 0, 7200},
      {"stamps jitter by 20 us", 0, 20, 600},
      {"slow and jittery", -50, 20, 600},
      {"fast and jittery", 50, 20, 600},
      {"unnumbered: slow and jittery", -50, 20, 600, false},
      {"unnumbered: fast and jittery", 50, 20, 600, false},
      // Stamps that stray as far as read-time ones: the frames still follow one another, as
      // far from their time as the first stamp was until the averaged stamps draw them back.
      {"stamps 10 ms off, numbered", 50, 10000, 600, true, 11.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device starts some way into the recording; its first frame is that far in. A low
    // rate and 20-ms wakes keep hours quick to check.
    DriftingClock device{8000, c.ppm, c.jitterUs, 30};
    TimelineSink sink(8000, device);
    Session s({8000, 2, SampleKind::Int16}, false, &sink);
    s.source.idleAdvanceMs = 20;
    feedContinuous(s, device, 160, c.numbered);
    s.runFor(static_cast<int>(c.seconds * 50));
    expectWholeAndOnTime(c, sink, 8000, s.recorder->dueFrames());
  }
}

TEST(RecorderVoice, ContinuousCapturedSoundStaysWholeAndOnTimeWhateverTheDevicesClock) {
  const ClockCase cases[] = {
      {"device 50 ppm fast", 50, 0, 120},
      {"device 50 ppm slow", -50, 0, 120},
      {"stamps jitter by 20 us", 0, 20, 120},
      {"fast and jittery", 50, 20, 120},
      {"unnumbered: fast and jittery", 50, 20, 120, false},
      {"unnumbered: slow and jittery", -50, 20, 120, false},
      {"stamps 10 ms off, numbered", -50, 10000, 120, true, 11.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftingClock device{48000, c.ppm, c.jitterUs, 30};
    TimelineSink sink(48000, device);
    Session s({48000, 2, SampleKind::Int16}, true, &sink);
    feedContinuous(s, device, 480, c.numbered);
    s.runFor(static_cast<int>(c.seconds * 100));
    expectWholeAndOnTime(c, sink, 48000, s.recorder->dueFrames());
  }
}

// Wine's capture: a thread pulls whatever the sound server has every pullMs (give or take
// a millisecond) and stamps every packet of the pull with the pull's moment; the recorder
// reads what was pulled at its own wakes. The stamps lag the frames by up to a pull and
// a batch shares one stamp, while the frames follow one another without a break.
void feedReadTimeStamped(Session& s, DriftingClock& device, std::uint32_t packetFrames, double pullMs,
                         double phaseMs) {
  struct Puller {
    std::uint64_t next = 0;  // the first frame not yet pulled
    double pullAtMs = 0;
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  };
  auto puller = std::make_shared<Puller>();
  puller->pullAtMs = phaseMs;
  s.source.generate = [&s, &device, puller, packetFrames, pullMs] {
    std::vector<ScriptedPacket> packets;
    for (; puller->pullAtMs <= s.nowMs(); ) {
      for (std::uint32_t inBatch = 0; device.trueMs(static_cast<double>(puller->next + packetFrames)) <= puller->pullAtMs;
           ++inBatch) {
        // The stamps of one pull lie microseconds apart, as they are taken one after another.
        packets.push_back(codedPacket(puller->next, packetFrames, s.at(puller->pullAtMs + inBatch * 0.004),
                                      1000 + puller->next));
        puller->next += packetFrames;
      }
      puller->seed = puller->seed * 6364136223846793005ull + 1442695040888963407ull;
      puller->pullAtMs += pullMs + (static_cast<double>(puller->seed >> 11) / 9007199254740992.0 - 0.5) * 2;
    }
    return packets;
  };
}

// Read-time stamps from the very first packet on, whatever the pulls' rhythm against the
// recorder's wakes. Until a stamp gives them away, stamps are taken for the moments of
// capture, so that the first pause after the start is placed: a late one among the first
// packets may be taken for a pause: a hole of at most a pull (in 4 of 394 rhythms here).
// After that, never.
TEST(Recorder, ReadTimeStampsTearContinuousSoundOnlyAtTheStart) {
  std::uint64_t torn = 0, runs = 0;
  for (const bool voiceTrack : {false, true}) {
    for (const double pullMs : {10.0, 10.2, 12.0, 15.5, 21.0, 30.0}) {
      for (double phaseMs = 0.25; phaseMs < pullMs; phaseMs += 0.5) {
        SCOPED_TRACE(::testing::Message() << (voiceTrack ? "mix ring" : "direct path") << ", pulls every " << pullMs
                                          << " ms from " << phaseMs << " ms");
        DriftingClock device{48000, 50, 0, 0};
        TimelineSink sink(48000, device);
        Session s({48000, 2, SampleKind::Int16}, voiceTrack, &sink);
        feedReadTimeStamped(s, device, 441, pullMs, phaseMs);
        s.runFor(1000);  // ten seconds
        EXPECT_EQ(sink.overwrites, 0u);
        EXPECT_EQ(sink.jumps, 0u);
        // Two pulls in a row may each lag by a little more than the window.
        EXPECT_LE(sink.holeRuns, 2u);
        EXPECT_LE(static_cast<double>(sink.holesInside), (pullMs + 1) * 48);
        // The first packet goes to its stamp, which lags it by its own length and a pull.
        EXPECT_LE(sink.worstMs, 10 + pullMs + 1 + sink.holesInside / 48.0);
        EXPECT_GT(sink.coded, 9u * 48000);
        if (sink.holeRuns) {
          EXPECT_LT(sink.lastHoleEnd, 60u * 48) << "a hole after the first 60 ms";
          ++torn;
        }
        ++runs;
        if (HasFailure()) return;
      }
    }
  }
  std::printf("read-time stamps: %llu of %llu rhythms tore at the start\n", static_cast<unsigned long long>(torn),
              static_cast<unsigned long long>(runs));
}

// How a device stamps its packets over a stretch of the recording: at the capture of
// their first frames (scattered by up to jitterUs), or at a pull of a thread that takes
// whatever is there every pullMs and stamps the batch (Wine's).
struct Stamping {
  double pullMs = 0;  // 0: at the capture
  double jitterUs = 20;
};

// A continuous coded stream whose stamping turns from `before` to `after` at switchMs,
// with one packet (lateIndex) stamped and delivered lateMs late, as after a late
// interrupt. Each packet is numbered by the device. With reopenAtSwitch the device is
// lost there (the default device changed) and the stream opened again goes on.
void feedChangingStamps(Session& s, DriftingClock& device, std::uint32_t packetFrames, Stamping before,
                        Stamping after, double switchMs, std::int64_t lateIndex = -1, double lateMs = 0,
                        bool reopenAtSwitch = false, double nextLateMs = 0) {
  struct State {
    std::uint64_t next = 0;
    double pullAtMs = -1;
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    bool reopened = false;
  };
  auto state = std::make_shared<State>();
  s.source.reopenWorks = reopenAtSwitch;
  s.source.generate = [&s, &device, state, packetFrames, before, after, switchMs, lateIndex, lateMs,
                       reopenAtSwitch, nextLateMs] {
    std::vector<ScriptedPacket> packets;
    const double now = s.nowMs();
    if (reopenAtSwitch && !state->reopened && now >= switchMs) {
      // This wake's first call says the device is gone; what it held is lost with it.
      state->reopened = true;
      s.source.failCallAt = s.source.calls;
      s.source.failAtCall = SourceCall::DeviceLost;
    }
    for (;;) {
      const double endMs = device.trueMs(static_cast<double>(state->next + packetFrames));
      const Stamping& how = endMs < switchMs ? before : after;
      const auto index = static_cast<std::int64_t>(state->next / packetFrames);
      const double lateBy = index == lateIndex ? lateMs : index == lateIndex + 1 ? nextLateMs : 0;
      double stampMs;
      if (how.pullMs == 0) {
        if (endMs + lateBy > now) break;
        stampMs = device.stampMs(static_cast<double>(state->next)) + lateBy;
      } else {
        if (state->pullAtMs < endMs) {
          // The first pull that finds this packet whole.
          if (state->pullAtMs < 0) state->pullAtMs = endMs;
          while (state->pullAtMs < endMs) {
            state->seed = state->seed * 6364136223846793005ull + 1442695040888963407ull;
            state->pullAtMs += how.pullMs + (static_cast<double>(state->seed >> 11) / 9007199254740992.0 - 0.5) * 2;
          }
        }
        if (state->pullAtMs > now) break;
        stampMs = state->pullAtMs;
      }
      packets.push_back(codedPacket(state->next, packetFrames, s.at(stampMs), 1000 + state->next));
      state->next += packetFrames;
    }
    return packets;
  };
}

// Continuous sound, whatever a real system's stamps do once the recording is under way:
// it never tears (a hole, an overwrite, a jump) after its first 100 ms.
TEST(Recorder, ContinuousSoundNeverTearsAfterTheStartWhateverTheStamps) {
  const Stamping accurate{0, 20};
  struct {
    const char* name;
    Stamping before, after;
    std::int64_t lateIndex = -1;
    double lateMs = 0;
    std::uint32_t rate = 48000;
    double ppm = 50;
    double packetMs = 10;
    bool reopenAtSwitch = false;
    double nextLateMs = 0;  // and the packet after the late one
  } cases[] = {
      {"one stamp 3 ms late (a late interrupt)", accurate, accurate, 300, 3},
      {"one stamp 1.5 ms late", accurate, accurate, 300, 1.5},
      {"one stamp 3 ms late, 100-ms packets", accurate, accurate, 30, 3, 48000, -100, 100},
      {"two stamps late, catching up: 3 ms, then 1.5 ms", accurate, accurate, 300, 3, 48000, 50, 10, false, 1.5},
      {"two stamps late, catching up: 6 ms, then 0.3 ms", accurate, accurate, 300, 6, 48000, -50, 10, false, 0.3},
      {"one stamp 8 ms late at 8 kHz", accurate, accurate, 300, 8, 8000, -200},
      {"one stamp 2 ms late at 192 kHz", accurate, accurate, 300, 2, 192000, 200},
      {"accurate, then stamped at 15.5 ms pulls", accurate, {15.5, 0}},
      {"accurate, then stamped at 10 ms pulls", accurate, {10, 0}},
      {"pulls every 10 ms, then every 40 ms (load)", {10, 0}, {40, 0}},
      {"pulls every 15.5 ms, then every 45 ms (load)", {15.5, 0}, {45, 0}},
      {"stamps scattered by 0.3 ms", {0, 300}, {0, 300}},
      {"stamps scattered by 0.6 ms", {0, 600}, {0, 600}},
      {"1-frame packets", accurate, accurate, -1, 0, 48000, 200, 1.0 / 48},
      {"100-ms packets, 200 ppm slow", accurate, accurate, -1, 0, 48000, -200, 100},
      {"192 kHz, 200 ppm fast", accurate, accurate, -1, 0, 192000, 200},
      {"8 kHz, 200 ppm slow, scattered by 0.4 ms", {0, 400}, {0, 400}, -1, 0, 8000, -200},
      // The first packets of the new stream may tear as the first of the recording may.
      {"reopened onto a device stamping at 15.5 ms pulls", accurate, {15.5, 0}, -1, 0, 48000, 50, 10, true},
      {"reopened onto a device stamping at 10 ms pulls", {10, 0}, {10, 0}, -1, 0, 48000, -50, 10, true},
  };
  for (const bool voiceTrack : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (voiceTrack ? "mix ring: " : "direct path: ") << c.name);
      DriftingClock device{c.rate, c.ppm, 0, 0};
      TimelineSink sink(c.rate, device);
      Session s({c.rate, 2, SampleKind::Int16}, voiceTrack, &sink);
      const auto packetFrames = static_cast<std::uint32_t>(std::lround(c.packetMs * c.rate / 1000));
      device.jitterUs = c.before.jitterUs;
      feedChangingStamps(s, device, packetFrames, c.before, c.after, 5000, c.lateIndex, c.lateMs, c.reopenAtSwitch,
                         c.nextLateMs);
      s.runFor(1000);  // ten seconds
      EXPECT_EQ(sink.overwrites, 0u);
      // The frames lost with the old device are the one step forward allowed.
      EXPECT_EQ(sink.jumps, c.reopenAtSwitch ? 1u : 0u);
      if (c.reopenAtSwitch) {
        EXPECT_EQ(s.source.reopens, 1);
        // The sound lost with the old device, and up to two pulls' holes as the new one starts.
        EXPECT_LE(sink.holeRuns, 3u);
        EXPECT_LE(sink.lastHoleEnd, c.rate * 5.1);
      } else if (sink.holeRuns) {
        EXPECT_LE(sink.lastHoleEnd, c.rate / 10) << "a hole after the first 100 ms";
      }
      EXPECT_GT(sink.coded, 9u * c.rate);
    }
  }
}

// An accurate device (stamps within 20 us of the capture) plays continuously for half a
// minute, the world misbehaving once along the way, then pauses 5 ms with its count
// standing still: its stamps must still be trusted, so the sound after the pause lands at
// its stamp and not up to 50 ms early. The placer is driven as the recorder drives it:
// the clock read once each packet is in hand, a held packet settled by the next.
TEST(PacketPlacer, AnAccurateDeviceStaysTrustedThroughTheWorldsMishaps) {
  enum Mishap { None, LateStamp, CounterReadFails, CounterReadStalls, ClockJumps };
  struct {
    const char* name;
    std::uint32_t rate;
    double ppm;
    double packetMs;
    Mishap mishap = None;
  } cases[] = {
      {"48 kHz, 200 ppm fast", 48000, 200, 10},
      {"48 kHz, 200 ppm slow", 48000, -200, 10},
      {"8 kHz, 200 ppm slow, 100-ms packets", 8000, -200, 100},
      {"192 kHz, 200 ppm fast, 1-frame packets", 192000, 200, 1.0 / 192},
      {"8 kHz, 200 ppm fast, 1-frame packets", 8000, 200, 1.0 / 8},
      {"one stamp 3 ms late", 48000, 100, 10, LateStamp},
      {"one stamp 3 ms late, 100-ms packets", 48000, -100, 100, LateStamp},
      {"the clock read after a packet fails (the last good one answers)", 48000, 50, 10, CounterReadFails},
      {"the clock read after a packet stalls 300 ms", 48000, 50, 10, CounterReadStalls},
      // The device stood still with the machine, its count too: a pause of 2 s.
      {"the machine stops for 2 s (the clock and the stamps jump)", 48000, -50, 10, ClockJumps},
  };
  constexpr std::int64_t kStart = 1'000'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftingClock device{c.rate, c.ppm, 20, 30};
    PacketPlacer placer(c.rate, kStart);
    const auto frames = static_cast<std::uint32_t>(std::lround(c.packetMs * c.rate / 1000));
    const double framesPerMs = c.rate / 1000.0;
    std::int64_t next = 0;
    std::uint64_t lastGoodReadAt = 0;
    std::uint64_t number = 0;  // the device's count: it stands still through the pause
    double pausedMs = 0;
    Placement last;
    const std::uint64_t packets = static_cast<std::uint64_t>(30000 / c.packetMs);
    for (std::uint64_t k = 0; k <= packets; ++k) {
      const bool afterPause = k == packets;
      if (afterPause) pausedMs += 5;
      const bool mishap = k == packets / 2;
      if (mishap && c.mishap == ClockJumps) pausedMs += 2000;
      const double late = mishap && c.mishap == LateStamp ? 3 : 0;
      const double stampMs = device.stampMs(static_cast<double>(k * frames)) + pausedMs + late;
      const double endMs = device.trueMs(static_cast<double>((k + 1) * frames)) + pausedMs + late;
      // Read at the next 10-ms wake (or at once, for packets shorter than a wake's jitter).
      double readMs = c.packetMs >= 10 ? std::ceil(endMs / 10) * 10 + 0.05 : endMs + 0.05;
      if (mishap && c.mishap == CounterReadStalls) readMs += 300;
      auto readAt = static_cast<std::uint64_t>(readMs * framesPerMs);
      const bool fresh = !(mishap && c.mishap == CounterReadFails);
      if (!fresh) readAt = lastGoodReadAt;
      lastGoodReadAt = readAt;
      const PacketTiming timing{frames, 0, 1000 + number, static_cast<std::uint64_t>(kStart + stampMs * kTicksPerMs)};
      number += frames;
      if (placer.pending()) next = placer.settle(&timing, readAt).end(frames);
      last = placer.place(timing, next, readAt, fresh);
      if (!placer.pending()) next = last.end(frames);
    }
    if (placer.pending()) last = placer.settle(nullptr, lastGoodReadAt);
    EXPECT_TRUE(placer.captureTimeStamps());
    const double pauseEndMs = device.trueMs(static_cast<double>(packets * frames)) + pausedMs;
    EXPECT_NEAR(last.first / framesPerMs, pauseEndMs, 0.1) << "the sound after the pause is off its time";
  }
}

// The clock cannot be read at one wake, neither at its start nor once the packet is in
// hand, so the older reading answers, earlier than the packet's end. That says nothing of
// the device's stamps: a pause later on, through which the device's count stands still,
// still shows in the file at its length.
TEST(Recorder, AFailedClockReadLeavesTheStampsTrusted) {
  for (const bool voiceTrack : {false, true}) {
    SCOPED_TRACE(voiceTrack ? "mix ring" : "direct path");
    DriftingClock device{48000, 50, 20, 30};
    Session s({48000, 2, SampleKind::Int16}, voiceTrack);
    constexpr std::uint32_t kFrames = 480;
    constexpr double kPauseMs = 5;
    auto next = std::make_shared<std::uint64_t>(0);
    s.source.generate = [&s, &device, next] {
      std::vector<ScriptedPacket> packets;
      for (;;) {
        // Packets 100 and on come after the pause; the device's count runs on from 99.
        const double pause = *next >= 100 * kFrames ? kPauseMs : 0;
        if (device.trueMs(static_cast<double>(*next + kFrames)) + pause > s.nowMs()) break;
        if (*next == 50 * kFrames) s.clock.failNextReads = 2;
        packets.push_back(
            codedPacket(*next, kFrames, s.at(device.stampMs(static_cast<double>(*next)) + pause), 1000 + *next));
        *next += kFrames;
      }
      return packets;
    };
    s.runFor(200);
    const double afterPauseMs = device.trueMs(100.0 * kFrames) + kPauseMs;
    const std::int16_t code = codeOf(100 * kFrames);
    std::uint64_t f = 48000;
    while (f < s.sink.frames() && s.sink.sample(f, 0) != code) ++f;
    ASSERT_LT(f, s.sink.frames());
    EXPECT_NEAR(f / 48.0, afterPauseMs, 1.0) << "the sound after the pause is off its time";
  }
}

// A packet stamped 5 ms after where the previous one ended while the device's count ran
// on is held until the next packet tells a pause from a late stamp. However the recording
// goes on from there, it reaches the file whole, at its stamp unless the next packet
// shows that only its stamp was late.
TEST(Recorder, AHeldPacketReachesTheFileHoweverTheRecordingGoesOn) {
  enum Then { StopFile, DeviceLost, DeviceReopened, NothingMore, Discontinuity, Unstamped, FollowsOn, FollowsOnLate };
  struct {
    const char* name;
    Then then;
    double expectedMs;  // where the held packet lands
  } cases[] = {
      {"the stop file comes", StopFile, 105},
      {"the device is lost", DeviceLost, 105},
      {"the device is lost and opened again", DeviceReopened, 105},
      {"nothing more comes", NothingMore, 105},
      {"a discontinuity comes next", Discontinuity, 105},
      {"an unstamped packet comes next", Unstamped, 105},
      {"the next is stamped where the held one would have ended", FollowsOn, 100},
      // A late interrupt delays the next packet's delivery too: the file waits a fifth of
      // a second anyway, so the held packet waits for it as long.
      {"the next, stamped where the held one would have ended, is read 40 ms late", FollowsOnLate, 100},
  };
  for (const bool voiceTrack : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (voiceTrack ? "mix ring: " : "direct path: ") << c.name);
      Session s({48000, 2, SampleKind::Int16}, voiceTrack);
      auto packet = [&](std::int16_t value, double stampMs, std::uint64_t number, std::uint32_t flags = 0) {
        ScriptedPacket p = constantPacket(480, value, value, stampMs < 0 ? 0 : s.at(stampMs), flags);
        p.devicePosition = 1000 + number;
        return p;
      };
      for (int k = 0; k < 10; ++k) s.source.script.push_back(wakeWith({packet(3, 10.0 * k, 480u * k)}));
      s.source.script.push_back(Wake{});
      s.source.script.push_back(wakeWith({packet(7, 105, 4800)}));
      Wake after;
      switch (c.then) {
        case StopFile:
        case NothingMore:
          break;
        case DeviceReopened:
          s.source.reopenWorks = true;
          [[fallthrough]];
        case DeviceLost:
          after.failSizeAt = 0;
          after.failure = SourceCall::DeviceLost;
          break;
        case Discontinuity:
          after.packets = {packet(9, 115, 5280, kDataDiscontinuityFlag)};
          break;
        case Unstamped:
          after.packets = {packet(9, -1, 5280)};
          break;
        case FollowsOnLate:
          s.source.script.push_back(wakeWith({}, 30));
          [[fallthrough]];
        case FollowsOn:
          after.packets = {packet(9, 110, 5280)};
          break;
      }
      s.source.script.push_back(after);
      s.runFor(c.then == StopFile ? 12 : 60);
      EXPECT_GT(s.sink.frames(), 5520u);
      if (s.sink.frames() <= 5520) continue;
      const auto first = static_cast<std::uint64_t>(c.expectedMs * 48);
      EXPECT_EQ(s.sink.sample(first - 1, 0), first == 4800 ? 3 : 0);
      std::uint64_t held = 0;
      for (std::uint64_t f = first; f < first + 480; ++f) held += s.sink.sample(f, 0) == 7;
      EXPECT_EQ(held, 480u) << "the held packet's frames at their place";
      EXPECT_NE(s.sink.sample(first + 480, 0), 7);
    }
  }
}

// Pauses and late stamps one after another, the device's count standing still through
// every pause: each packet lands at the moment it was captured, on both paths.
TEST(Recorder, PausesAndHeldPacketsInTurnLandEachPacketAtItsTime) {
  struct Packet {
    double capturedMs;
    double stampLateMs = 0;
    bool unstamped = false;
  };
  struct {
    const char* name;
    std::vector<Packet> packets;  // 10 ms each, numbered one after another
    std::size_t placedFrom = 0;   // the packets before cannot be told apart from a pause
  } cases[] = {
      {"a click, then continuous sound after 20 ms", {{0}, {10}, {40}, {60}, {70}, {80}, {90}}},
      {"a pause shorter than a packet, twice", {{0}, {10}, {23}, {33}, {44.5}, {54.5}, {64.5}}},
      {"a late stamp, then a click after a pause, then continuous sound",
       {{0}, {10}, {20, 3}, {30}, {70}, {100}, {110}, {120}}},
      {"a click, then a late stamp in the sound after a pause", {{0}, {10}, {40}, {70}, {80, 2}, {90}, {100}}},
      {"a click read 40 ms after the one before, then another", {{0}, {10}, {60}, {110}, {120}}},
      // Whether the late stamp was a pause only the next good stamp tells: it places the
      // sound again (the direct path cannot take back the 3 ms written late, so that
      // packet loses them), and stamps stay trusted for the pauses after.
      {"a late stamp, then an unstamped packet, then clicks after pauses",
       {{0}, {10}, {20, 3}, {30, 0, true}, {40}, {50}, {80}, {110}, {140}}, 5},
  };
  for (const bool voiceTrack : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (voiceTrack ? "mix ring: " : "direct path: ") << c.name);
      Session s({48000, 2, SampleKind::Int16}, voiceTrack);
      const double offsetMs = 500;  // the sound begins after the ring's first catch-up
      std::size_t delivered = 0;
      for (double wakeAt = 10; wakeAt < offsetMs + 300; wakeAt += 10) {
        Wake wake;
        for (; delivered < c.packets.size(); ++delivered) {
          const Packet& p = c.packets[delivered];
          if (offsetMs + p.capturedMs + 10 + p.stampLateMs > wakeAt) break;
          ScriptedPacket packet = constantPacket(480, static_cast<std::int16_t>(delivered + 1),
                                                 static_cast<std::int16_t>(delivered + 1),
                                                 p.unstamped ? 0 : s.at(offsetMs + p.capturedMs + p.stampLateMs));
          packet.devicePosition = 480ull * delivered;
          wake.packets.push_back(packet);
        }
        s.source.script.push_back(wake);
      }
      s.runFor(static_cast<int>(s.source.script.size()) + 30);
      for (std::size_t k = c.placedFrom; k < c.packets.size(); ++k) {
        SCOPED_TRACE(k);
        const auto first = static_cast<std::uint64_t>(std::llround((offsetMs + c.packets[k].capturedMs) * 48));
        ASSERT_GT(s.sink.frames(), first + 480);
        std::uint64_t at = 0;
        for (std::uint64_t f = first; f < first + 480; ++f) at += s.sink.sample(f, 0) == static_cast<std::int16_t>(k + 1);
        EXPECT_EQ(at, 480u) << "the packet's frames at its time";
      }
    }
  }
}

TEST(RecorderVoice, ContinuousVoiceStaysWholeAndOnTimeWhateverTheMicrophonesClock) {
  const ClockCase cases[] = {
      {"microphone 50 ppm fast", 50, 0, 120},
      {"microphone 50 ppm slow", -50, 0, 120},
      {"stamps jitter by 20 us", 0, 20, 120},
      {"slow and jittery", -50, 20, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftingClock microphone{kVoiceRate, c.ppm, c.jitterUs, 30};
    TimelineSink sink(48000, microphone);
    Session s({48000, 2, SampleKind::Int16}, true, &sink);
    auto next = std::make_shared<std::uint64_t>(0);
    s.source.generate = [&, next] {
      while (microphone.trueMs(static_cast<double>(*next + kVoiceMaxSamples)) <= s.nowMs()) {
        VoicePacket packet{};
        packet.time100ns = static_cast<std::int64_t>(s.at(microphone.stampMs(static_cast<double>(*next))));
        packet.session = s.block->session();
        packet.count = kVoiceMaxSamples;
        for (std::uint32_t i = 0; i < kVoiceMaxSamples; ++i) packet.samples[i] = codeOf(*next + i);
        s.voiceWriter->publish(packet);
        *next += kVoiceMaxSamples;
      }
      return std::vector<ScriptedPacket>{};
    };
    s.runFor(static_cast<int>(c.seconds * 100));
    // Resampled voice shows a frame twice or skips one where rounding meets a packet's
    // held last sample, so only holes, overwrites and timing count here.
    expectWholeAndOnTime(c, sink, 48000, s.recorder->dueFrames(), false);
  }
}

// 10-ms clicks with silence between (loopback delivers nothing while nothing plays): each
// must land within a millisecond of its time, whole, at any rate and after any pause.
TEST(Recorder, ClicksAfterSilenceLandAtTheirTime) {
  // Through a pause a device's frame numbers may run on with the clock, or stand still
  // (it numbers only the frames it delivers); then only the stamp tells the pause.
  enum Numbers { Unnumbered, RunOn, StandStill };
  struct {
    const char* name;
    bool voiceTrack;
    bool clicksAreVoice;
    double ppm;
    Numbers numbers;
    double gapMs = 720;  // silence between two clicks
    std::uint32_t rate = 48000;
  } cases[] = {
      {"direct path", false, false, 0, Unnumbered},
      {"direct path, device 50 ppm fast", false, false, 50, RunOn},
      {"direct path, device 50 ppm slow", false, false, -50, StandStill},
      {"mix ring, captured clicks", true, false, 50, StandStill},
      {"mix ring, captured clicks numbered with the clock", true, false, -50, RunOn},
      {"mix ring, voice clicks", true, true, -50, Unnumbered},
      {"mix ring, 700 ms gaps, numbers standing still", true, false, -100, StandStill, 690},
      {"direct path, 5 ms gaps, numbers standing still", false, false, 100, StandStill, 5},
      {"direct path, 30 ms gaps, numbers standing still", false, false, -100, StandStill, 30},
      {"direct path, 50 ms gaps, numbers standing still", false, false, 100, StandStill, 50},
      {"mix ring, 5 ms gaps, numbers standing still", true, false, -100, StandStill, 5},
      {"mix ring, 30 ms gaps, numbers standing still", true, false, 100, StandStill, 30},
      {"mix ring, 50 ms gaps, numbers standing still", true, false, -100, StandStill, 50},
      {"direct path at 8 kHz, 5 ms gaps, numbers standing still", false, false, -100, StandStill, 5, 8000},
      {"direct path at 192 kHz, 30 ms gaps, numbers standing still", false, false, 100, StandStill, 30, 192000},
      {"mix ring at 192 kHz, 5 ms gaps, numbers standing still", true, false, -100, StandStill, 5, 192000},
      {"mix ring at 96 kHz, 700 ms gaps, numbers standing still", true, false, 100, StandStill, 690, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double framesPerMs = c.rate / 1000.0;
    const std::uint32_t clickFrames = c.clicksAreVoice ? kVoiceMaxSamples : c.rate / 100;
    const auto period = static_cast<std::uint64_t>((c.gapMs + 10) * framesPerMs);
    DriftingClock device{c.rate, c.ppm, 20, 100};
    Session s({c.rate, 2, SampleKind::Int16}, c.voiceTrack);
    auto clicks = std::make_shared<std::uint64_t>(0);
    s.source.generate = [&, clicks] {
      std::vector<ScriptedPacket> packets;
      for (;; ++*clicks) {
        const std::uint64_t first = *clicks * period;
        if (device.trueMs(static_cast<double>(first + clickFrames)) > s.nowMs()) break;
        const std::uint64_t stamp = s.at(device.stampMs(static_cast<double>(first)));
        if (!c.clicksAreVoice) {
          const std::uint64_t number = c.numbers == RunOn ? first : c.numbers == StandStill ? *clicks * clickFrames : 0;
          packets.push_back(codedPacket(0, clickFrames, stamp, number));
          continue;
        }
        VoicePacket packet{};
        packet.time100ns = static_cast<std::int64_t>(stamp);
        packet.session = s.block->session();
        packet.count = clickFrames;
        for (std::uint32_t i = 0; i < clickFrames; ++i) packet.samples[i] = codeOf(i);
        s.voiceWriter->publish(packet);
      }
      return packets;
    };
    s.runFor(6000);  // a minute
    // Each click carries its own frame numbers; resampled voice may fall between two.
    const int slack = c.clicksAreVoice ? 1 : 0;
    std::uint64_t found = 0;
    std::uint64_t late = 0;
    for (std::uint64_t f = 0; f < s.sink.frames(); ++f) {
      if (s.sink.sample(f, 0) == 0) continue;
      SCOPED_TRACE(found);
      const double offMs = f / framesPerMs - device.trueMs(static_cast<double>(found * period));
      if (!(std::fabs(offMs) <= 1.0)) {
        // One report names the first; the count says how many.
        if (late++ == 0) ADD_FAILURE() << "click " << found << " lands " << offMs << " ms from its time";
      }
      std::uint64_t length = 0;
      for (; f + length < s.sink.frames() && s.sink.sample(f + length, 0) != 0; ++length)
        ASSERT_NEAR(s.sink.sample(f + length, 0), codeOf(length), slack) << "frame " << length;
      ASSERT_NEAR(static_cast<double>(length), clickFrames, slack);
      f += length;
      ++found;
    }
    EXPECT_EQ(late, 0u) << "clicks off their time, of " << found;
    EXPECT_GE(static_cast<double>(found), 59000 / (c.gapMs + 10));
  }
}

// Continuous sound from devices whose clocks stray by 100 ppm, at the highest rates: the
// drift budget holds in time, not in frames per rate.
TEST(RecorderDirect, ContinuousSoundStaysOnTimeAtHighRates) {
  struct {
    std::uint32_t rate;
    double ppm;
    std::int64_t counterFrequency = 10'000'000;
  } cases[] = {{96000, 100}, {96000, -100}, {192000, 100}, {192000, -100}, {176400, 100},
               // A counter whose ticks are not 100-ns units.
               {48000, -100, 3'579'545}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rate) + " Hz, " + ::testing::PrintToString(c.ppm) + " ppm, counter " +
                 ::testing::PrintToString(c.counterFrequency));
    const ClockCase clockCase{"", c.ppm, 20, 300};
    DriftingClock device{c.rate, c.ppm, 20, 30};
    TimelineSink sink(c.rate, device);
    Session s({c.rate, 2, SampleKind::Int16}, false, &sink, c.counterFrequency);
    feedContinuous(s, device, c.rate / 100, true);
    s.runFor(300 * 100);
    expectWholeAndOnTime(clockCase, sink, c.rate, s.recorder->dueFrames());
  }
}

TEST(RecorderDirect, FailingCallsEndOnlyThatCyclesDrain) {
  Session s({48000, 2, SampleKind::Int16});
  Wake sizeFails;
  sizeFails.packets = {constantPacket(10, 1, 1), constantPacket(10, 2, 2)};
  sizeFails.failSizeAt = 1;  // after the first packet's release
  Wake bufferFails;
  bufferFails.packets = {constantPacket(10, 3, 3), constantPacket(10, 4, 4)};
  bufferFails.failBufferAt = 1;
  Wake firstSizeFails;
  firstSizeFails.packets = {constantPacket(10, 5, 5)};
  firstSizeFails.failSizeAt = 0;
  Wake fine;
  fine.packets = {constantPacket(10, 6, 6)};
  s.source.script = {sizeFails, bufferFails, firstSizeFails, fine};
  s.runFor(4);
  ASSERT_EQ(s.sink.frames(), 4u * 480) << "the file ends at the clock";
  EXPECT_EQ(s.sink.sample(30, 0), 0);
  EXPECT_EQ(s.sink.sample(0, 0), 1);
  EXPECT_EQ(s.sink.sample(10, 0), 3);
  EXPECT_EQ(s.sink.sample(20, 0), 6);
  EXPECT_EQ(s.source.released, (std::vector<std::uint32_t>{10, 10, 10})) << "a failed GetBuffer must not be released";
}

TEST(Recorder, HeaderRefreshesAfterMoreThanFiveSecondsSoAKilledRecordingStillCounts) {
  Session s({48000, 2, SampleKind::Int16});
  s.source.idleAdvanceMs = 10;
  for (int i = 0; i < 800; ++i) {
    Wake w;
    w.packets.push_back(constantPacket(480, 7, 7));
    s.source.script.push_back(w);
  }
  // No finish: the recorder is "killed" after each number of cycles.
  struct {
    int cycles;
    std::uint32_t headerFrames;
  } cases[] = {{499, 0}, {500, 0}, {501, 501 * 480}, {700, 501 * 480}};
  int done = 0;
  s.clock.tickBase = 77;  // the tick count and the performance counter are unrelated
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycles);
    if (done == 0) {
      // run() takes the refresh start time; drive cycles one by one after it.
      s.clock.stopAfterChecks = 1;
      s.recorder->run();
      s.clock.stopAfterChecks = -1;
      done = 1;
    }
    for (; done < c.cycles; ++done) ASSERT_TRUE(s.recorder->cycle());
    EXPECT_EQ(s.sink.frames(), static_cast<std::uint64_t>(c.cycles) * 480);
    EXPECT_EQ(s.sink.u32At(40), c.headerFrames * 4);
    EXPECT_EQ(s.sink.u32At(4), c.headerFrames * 4 + 36);
  }
}

TEST(Recorder, AStopFileThatAlreadyExistsEndsAfterOneCycle) {
  Session s({48000, 2, SampleKind::Int16});
  s.source.script.push_back(wakeWith({constantPacket(480, 5, 5)}));
  EXPECT_EQ(s.runFor(1), StopReason::StopRequested);
  EXPECT_EQ(s.clock.checks, 1);
  EXPECT_EQ(s.sink.frames(), 480u);
  EXPECT_EQ(s.sink.u32At(40), 480u * 4);
}

TEST(Recorder, EndsByItselfAfterMoreThanFourHours) {
  testing::CountingSink counting;
  Session s({48000, 2, SampleKind::Int16}, false, &counting);
  s.source.idleAdvanceMs = 1000;
  EXPECT_EQ(s.runFor(-1), StopReason::TimeLimit);
  // Exactly 14,400 s is not more than the limit: that cycle still asked for the stop file.
  EXPECT_EQ(s.clock.checks, 14400);
  const std::uint64_t frames = (counting.size - 44) / 4;
  EXPECT_EQ(frames, 14400ull * 48000) << "the file stops at the limit";
  std::uint32_t headerData;
  std::memcpy(&headerData, counting.header + 40, 4);
  EXPECT_EQ(headerData, static_cast<std::uint32_t>(frames * 4));
}

// Above about 74.5 kHz the data chunk fills its 32-bit size before the time limit: the
// recording then ends there as finished, with a header that counts every frame, and the
// whole file still fits a disk whose files end at 4 GiB - 1 bytes (FAT32, USB sticks).
TEST(Recorder, EndsAtTheLargestFileTheHeaderAndTheDiskCanHold) {
  for (std::uint32_t rate : {96000u, 192000u}) {
    SCOPED_TRACE(rate);
    testing::CountingSink counting;
    counting.largestFile = 0xFFFFFFFFull;
    Session s({rate, 2, SampleKind::Int16}, false, &counting);
    s.source.idleAdvanceMs = 1000;
    EXPECT_EQ(s.runFor(-1), StopReason::SizeLimit);
    EXPECT_FALSE(s.writer.failed());
    EXPECT_LT(s.nowMs(), 14400.0 * 1000) << "ended by its size, before the time limit";
    const std::uint64_t frames = s.writer.total();
    EXPECT_EQ(counting.size, kWavHeaderBytes + frames * kBytesPerFrame) << "no partial frame, nothing uncounted";
    EXPECT_GE(frames * kBytesPerFrame, 0xFFFFFFFFull - kWavHeaderBytes - 2 * kBytesPerFrame) << "ended early";
    std::uint32_t riff, data;
    std::memcpy(&riff, counting.header + 4, 4);
    std::memcpy(&data, counting.header + 40, 4);
    EXPECT_EQ(data, frames * kBytesPerFrame);
    EXPECT_EQ(riff, counting.size - 8);
  }
}

// The voice path: captured packets and voice packets meet on the mix ring.

// A stream of 480-frame packets every 10 ms, each stamped at its moment and holding
// (left, right) = (0, 0) except where marked.
void scriptStampedStream(Session& s, int packets, int markedAt = -1, std::int16_t left = 0, std::int16_t right = 0) {
  for (int i = 0; i < packets; ++i) {
    Wake w;
    const bool marked = i == markedAt;
    w.packets.push_back(constantPacket(480, marked ? left : 0, marked ? right : 0, s.at(10.0 * i)));
    s.source.script.push_back(w);
  }
}

TEST(RecorderVoice, CaptureAndVoiceStampedAtTheSameMomentLandOnTheSameFrame) {
  Session s({48000, 2, SampleKind::Int16}, true);
  ASSERT_EQ(s.block->session(), 1u);
  scriptStampedStream(s, 100, 30, 100, 200);
  // The voice of the same moment (300 ms) arrives 150 ms late, still within the lag.
  s.source.script[44].then = [&] { s.voiceWriter->publish(s.at(300), s.block->session(), 960, 1000); };
  s.runFor(100);
  // The finishing pause moved the clock 25 ms past the last cycle; the end flush reaches
  // the clock (truncated, so a frame may go to rounding).
  EXPECT_NEAR(static_cast<double>(s.sink.frames()), 1025 * 48, 1);
  EXPECT_EQ(s.sink.sample(14399, 0), 0);
  EXPECT_EQ(s.sink.sample(14400, 0), 1100);
  EXPECT_EQ(s.sink.sample(14400, 1), 1200);
  EXPECT_EQ(s.sink.sample(14879, 1), 1200);
  EXPECT_EQ(s.sink.sample(14880, 0), 1000);
  EXPECT_EQ(s.sink.sample(15359, 1), 1000);
  EXPECT_EQ(s.sink.sample(15360, 0), 0);
}

TEST(RecorderVoice, SessionAndLatenessRules) {
  struct {
    const char* name;
    int publishAtWake;
    double stampMs;
    int sessionOffset;
    std::uint64_t firstFrame;  // where the voice shows, or 0 when it must not
  } cases[] = {
      {"on time", 20, 100, 0, 4800},
      {"more than a fifth of a second late is dropped", 34, 100, 0, 0},
      {"another session's packet contributes nothing", 20, 100, 1, 0},
      {"published in the finishing pause", -1, 960, 0, 46080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({48000, 2, SampleKind::Int16}, true);
    scriptStampedStream(s, 100, 50, 5, 5);
    auto publish = [&] { s.voiceWriter->publish(s.at(c.stampMs), s.block->session() + c.sessionOffset, 960, 300); };
    if (c.publishAtWake >= 0)
      s.source.script[c.publishAtWake].then = publish;
    else
      s.clock.onSleep = publish;
    s.runFor(100);
    ASSERT_NEAR(static_cast<double>(s.sink.frames()), 1025 * 48, 1);
    EXPECT_EQ(s.sink.sample(24000, 0), 5) << "the captured sound is kept";
    std::uint64_t voiced = 0;
    for (std::uint64_t f = 0; f < s.sink.frames(); ++f)
      if (s.sink.sample(f, 1) >= 300) ++voiced;
    if (c.firstFrame) {
      EXPECT_EQ(voiced, 960u);
      EXPECT_EQ(s.sink.sample(c.firstFrame - 1, 1) >= 300, false);
      EXPECT_GE(s.sink.sample(c.firstFrame, 1), 300);
    } else {
      EXPECT_EQ(voiced, 0u);
    }
  }
}

TEST(RecorderVoice, AnUnstampedStreamCatchesUpAfterAStall) {
  Session s({48000, 2, SampleKind::Int16}, true);
  for (int i = 0; i < 20; ++i) s.source.script.push_back(wakeWith({constantPacket(480, 1, 1)}));
  for (int i = 0; i < 100; ++i) s.source.script.push_back(Wake{});
  for (int i = 0; i < 30; ++i) s.source.script.push_back(wakeWith({constantPacket(480, 2, 2)}));
  s.runFor(150);
  EXPECT_EQ(s.sink.sample(0, 0), 1);
  EXPECT_EQ(s.sink.sample(9599, 0), 1);
  EXPECT_EQ(s.sink.sample(9600, 0), 0);
  // The stall ended at 1.2 s; the resumed stream continues a twentieth of a second behind.
  std::uint64_t resumed = 0;
  while (resumed < s.sink.frames() && s.sink.sample(resumed, 0) != 2) ++resumed;
  // It resumes where the last catch-up of the stall put it: a twentieth of a second
  // behind the clock of a cycle (a multiple of 10 ms), no more than a fifth behind at 1.2 s.
  EXPECT_GE(resumed, 1200u * 48 - 9600);
  EXPECT_LE(resumed, 1200u * 48 - 2400);
  EXPECT_EQ((resumed + 2400) % 480, 0u);
  EXPECT_EQ(s.sink.sample(resumed + 30 * 480 - 1, 0), 2);
  EXPECT_EQ(s.sink.sample(resumed + 30 * 480, 0), 0);
}

TEST(RecorderVoice, AWildTimeStampDoesNotStretchTheFile) {
  Session s({48000, 2, SampleKind::Int16}, true);
  s.source.script.push_back(wakeWith({constantPacket(480, 9, 9, s.at(3'600'000))}));
  s.runFor(50);
  EXPECT_LE(s.sink.frames(), 525u * 48 + 2 * 48000);
  EXPECT_GE(s.sink.frames(), 525u * 48);
}

TEST(RecorderVoice, AFailedCaptureStartEndsTheSession) {
  Session s({48000, 2, SampleKind::Int16}, true);
  s.recorder->abandon();
  EXPECT_EQ(s.voiceWriter->field(voice_layout::kActive).load(), 0u);
  EXPECT_EQ(s.sink.frames(), 0u);
  EXPECT_EQ(s.sink.u32At(4), 36u);
}

// The world misbehaving: a disk that fills after every possible number of bytes, on both
// paths. Whatever reached the file stays, the header counts exactly the whole frames it
// holds, nothing more is written after the failure, and the recorder says why it ended.
TEST(RecorderFaults, ADiskThatFillsEndsTheRecordingWithATrueHeader) {
  for (bool voice : {false, true}) {
    SCOPED_TRACE(voice ? "voice path" : "direct path");
    bool ranClean = false;
    // The header is written when the file is made; the disk fills after it.
    for (std::int64_t room = kWavHeaderBytes; !ranClean; room += 1999) {
      SCOPED_TRACE(room);
      Session s({48000, 2, SampleKind::Int16}, voice);
      s.sink.room = room;
      for (int i = 0; i < 60; ++i) s.source.script.push_back(wakeWith({constantPacket(480, 3, 3, s.at(10.0 * i))}));
      const StopReason reason = s.runFor(60);
      const std::uint64_t whole = s.sink.bytes.size() < kWavHeaderBytes ? 0 : s.sink.frames();
      ranClean = !s.writer.failed();
      if (ranClean) {
        EXPECT_EQ(reason, StopReason::StopRequested);
        EXPECT_GE(whole, 60u * 480);
        break;
      }
      // The failure came while recording, or in finishing's last writes.
      if (reason != StopReason::StopRequested) {
        EXPECT_EQ(reason, StopReason::WriteFailed);
      }
      EXPECT_EQ(s.sink.bytes.size(), static_cast<std::size_t>(room)) << "the file holds what fitted";
      if (s.sink.bytes.size() >= kWavHeaderBytes) {
        EXPECT_EQ(s.sink.u32At(40), whole * 4) << "the header counts the whole frames the file holds";
        EXPECT_EQ(s.sink.u32At(4), whole * 4 + 36);
        for (std::uint64_t f = 0; f < std::min<std::uint64_t>(whole, 60 * 480); f += 479)
          ASSERT_EQ(s.sink.sample(f, 0), 3);
      }
      const int appends = s.sink.appends;
      EXPECT_FALSE(s.recorder->cycle());
      EXPECT_EQ(s.sink.appends, appends) << "a write after the failure";
    }
  }
}

TEST(RecorderFaults, AHeaderThatCannotBeRewrittenEndsTheRecording) {
  Session s({48000, 2, SampleKind::Int16});
  s.sink.headerFails = true;
  EXPECT_EQ(s.runFor(-1), StopReason::WriteFailed);
  // The first refresh comes after five seconds.
  EXPECT_NEAR(s.nowMs(), 5010, 10);
}

// A device lost mid-recording: opened again, the gap is silence at its true length and the
// new stream's sound lands at its stamps; when it cannot be opened again the recording
// ends and says so, with what was recorded kept.
TEST(RecorderFaults, ALostDeviceIsOpenedAgainOnceOrEndsTheRecording) {
  for (bool reopenWorks : {true, false}) {
    SCOPED_TRACE(reopenWorks ? "opened again" : "cannot be opened again");
    Session s({48000, 2, SampleKind::Int16});
    s.source.reopenWorks = reopenWorks;
    for (int i = 0; i < 50; ++i) {
      ScriptedPacket p = constantPacket(480, 4, 4, s.at(10.0 * i));
      p.devicePosition = 480ull * i;
      s.source.script.push_back(wakeWith({p}));
    }
    Wake lost;
    lost.failSizeAt = 0;
    lost.failure = SourceCall::DeviceLost;
    s.source.script.push_back(lost);
    for (int i = 0; i < 30; ++i) s.source.script.push_back(Wake{});
    // The new stream numbers its frames from 0 again.
    for (int i = 0; i < 20; ++i) {
      ScriptedPacket p = constantPacket(480, 5, 5, s.at(810.0 + 10.0 * i));
      p.devicePosition = 480ull * i;
      s.source.script.push_back(wakeWith({p}));
    }
    const StopReason reason = s.runFor(101);
    EXPECT_EQ(s.source.reopens, 1);
    EXPECT_EQ(s.sink.sample(23999, 0), 4);
    EXPECT_EQ(s.sink.u32At(40), s.sink.frames() * 4);
    if (!reopenWorks) {
      EXPECT_EQ(reason, StopReason::DeviceLost);
      EXPECT_NEAR(static_cast<double>(s.sink.frames()), 510 * 48, 1) << "the file ends at the clock";
      continue;
    }
    EXPECT_EQ(reason, StopReason::StopRequested);
    EXPECT_EQ(s.sink.sample(24000, 0), 0);
    EXPECT_EQ(s.sink.sample(810 * 48 - 1, 0), 0);
    EXPECT_EQ(s.sink.sample(810 * 48, 0), 5) << "the new stream's sound at its time";
    EXPECT_EQ(s.sink.sample(1010 * 48 - 1, 0), 5);
  }
}

// A device that goes away again as soon as its stream is opened again, time after time,
// ends the recording as a lost device rather than as hours of silence; a player who
// switches devices while nothing plays (loopback then delivers no packets at all) records
// on, however often, as long as each stream lived a while.
TEST(RecorderFaults, AStreamLostAgainAtOnceAfterEachOpeningEndsTheRecording) {
  struct {
    const char* name;
    std::vector<int> losses;  // the wakes (10 ms each) at which the stream is lost
    StopReason reason;
    int reopens;
  } cases[] = {
      {"two switches three seconds apart", {100, 400}, StopReason::StopRequested, 2},
      {"switches every 2.5 s", {100, 350, 600, 850, 1100, 1350}, StopReason::StopRequested, 6},
      {"three switches half a second apart", {100, 150, 200}, StopReason::StopRequested, 3},
      {"a quick loss, then a stream that lived", {100, 150, 400, 450, 500}, StopReason::StopRequested, 5},
      {"lost again four times within 2 s of opening", {100, 150, 200, 250}, StopReason::DeviceLost, 3},
      {"lost again at every wake", {}, StopReason::DeviceLost, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({48000, 2, SampleKind::Int16});
    s.source.reopenWorks = true;
    std::vector<int> losses = c.losses;
    if (losses.empty())
      for (int wake = 100; wake < 1500; ++wake) losses.push_back(wake);
    for (int wake = 0; wake < 1500; ++wake) {
      Wake w;
      if (std::find(losses.begin(), losses.end(), wake) != losses.end()) {
        w.failSizeAt = 0;
        w.failure = SourceCall::DeviceLost;
      }
      s.source.script.push_back(w);
    }
    EXPECT_EQ(s.runFor(1500), c.reason);
    EXPECT_EQ(s.source.reopens, c.reopens);
    EXPECT_EQ(s.sink.u32At(40), s.sink.frames() * 4);
    if (c.reason == StopReason::DeviceLost) {
      // It ends at the last loss, the file at the clock.
      const int end = c.losses.empty() ? 103 : c.losses.back();
      EXPECT_NEAR(s.nowMs(), (end + 1) * 10.0, 0.5);
      EXPECT_NEAR(static_cast<double>(s.sink.frames()), (end + 1) * 480.0, 1);
    }
  }
}

// The default device changes to one that runs at the same rate in another layout (5.1
// float after 16-bit stereo): the new stream's samples are read in its own format.
TEST(RecorderFaults, AStreamOpenedAgainInAnotherLayoutIsReadInIt) {
  for (bool voice : {false, true}) {
    SCOPED_TRACE(voice ? "voice path" : "direct path");
    Session s({48000, 2, SampleKind::Int16}, voice);
    s.source.reopenWorks = true;
    s.source.reopenFormat = CaptureFormat{48000, 6, SampleKind::Float32};
    for (int i = 0; i < 20; ++i) s.source.script.push_back(wakeWith({constantPacket(480, 4, 4, s.at(10.0 * i))}));
    Wake lost;
    lost.failSizeAt = 0;
    lost.failure = SourceCall::DeviceLost;
    s.source.script.push_back(lost);
    std::vector<float> surround;
    for (int f = 0; f < 480; ++f) surround.insert(surround.end(), {0.25f, -0.5f, 1, 1, 1, 1});
    for (int i = 0; i < 20; ++i) {
      ScriptedPacket p{std::vector<std::uint8_t>(surround.size() * sizeof(float)), 480, 0, s.at(210.0 + 10.0 * i)};
      std::memcpy(p.bytes.data(), surround.data(), p.bytes.size());
      s.source.script.push_back(wakeWith({p}));
    }
    s.runFor(41);
    EXPECT_EQ(s.source.reopens, 1);
    EXPECT_EQ(s.sink.sample(199 * 48, 0), 4);
    for (std::uint64_t f = 210 * 48; f < 410 * 48; f += 97) {
      ASSERT_EQ(s.sink.sample(f, 0), 8191) << f;
      ASSERT_EQ(s.sink.sample(f, 1), -16383) << f;
    }
  }
}

// A wake after hours (the machine slept) and a stamp far ahead: the file stops at the
// four-hour limit, never beyond what the clock allows, and a stop asked for during the
// fill is heard between its pieces.
TEST(RecorderFaults, AWakeAfterHoursOrAWildStampNeverRunsPastTheClockOrTheLimit) {
  struct {
    const char* name;
    bool voice;
    double wakeMs;
    int stopAtCheck;  // -1: none
    StopReason reason;
    std::uint64_t frames;  // at 8,000 Hz
  } cases[] = {
      {"direct path, 10 h asleep", false, 36'000'000, -1, StopReason::TimeLimit, 14400ull * 8000},
      {"voice path, 10 h asleep", true, 36'000'000, -1, StopReason::TimeLimit, 14400ull * 8000},
      {"direct path, stop file written during the fill", false, 36'000'000, 4, StopReason::StopRequested,
       3 * 8000 + 1600},
      {"voice path, stop file written during the fill", true, 36'000'000, 4, StopReason::StopRequested,
       3 * 8000 + 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingSink counting;
    Session s({8000, 2, SampleKind::Int16}, c.voice, &counting);
    s.source.script.push_back(wakeWith({constantPacket(80, 1, 1, s.at(0))}));
    Wake asleep;
    asleep.advanceMs = c.wakeMs;
    s.source.script.push_back(asleep);
    EXPECT_EQ(s.runFor(c.stopAtCheck), c.reason);
    const std::uint64_t frames = (counting.size - kWavHeaderBytes) / kBytesPerFrame;
    // The pieces are a second each; a stop ends the fill after the piece it was seen in,
    // and finishing adds at most its reach.
    if (c.reason == StopReason::TimeLimit)
      EXPECT_EQ(frames, c.frames);
    else
      EXPECT_LE(frames, c.frames + 3 * 8000);
    std::uint32_t headerData;
    std::memcpy(&headerData, counting.header + 40, 4);
    EXPECT_EQ(headerData, frames * 4);
  }
}

// Packets captured as the four hours run out, one of them held back for its successor:
// what lies past the limit is not written at all, rather than at the file's end, early.
TEST(RecorderFaults, SoundPastTheTimeLimitIsNotWrittenAtTheEndOfTheFile) {
  struct {
    const char* name;
    std::uint64_t devicePosition;  // 80 continues the first packet
    double stampMs;                // after the start
  } cases[] = {
      {"a sound after a pause, stamped past the limit", 0, 14'400'010},
      {"a held packet, stamped past the limit", 80, 14'400'010},
      {"a sound after a pause, running over the limit", 0, 14'399'995},
      {"a held packet, running over the limit", 80, 14'399'995},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingSink counting;
    Session s({8000, 2, SampleKind::Int16}, false, &counting);
    s.source.script.push_back(wakeWith({constantPacket(80, 1, 1, s.at(0))}));
    ScriptedPacket late = constantPacket(80, 5, 5, s.at(c.stampMs));
    late.devicePosition = c.devicePosition;
    s.source.script.push_back(wakeWith({late}, 14'400'045 - 10));
    EXPECT_EQ(s.runFor(-1), StopReason::TimeLimit);
    EXPECT_EQ((counting.size - kWavHeaderBytes) / kBytesPerFrame, 14400ull * 8000) << "the file stops at the limit";
  }
}

TEST(RecorderFaults, AWildStampOnTheDirectPathNeitherStretchesTheFileNorDropsTheSound) {
  // Three seconds of continuous numbered sound; one packet stamped a minute ahead.
  Session s({48000, 2, SampleKind::Int16});
  for (int i = 0; i < 300; ++i) {
    ScriptedPacket p = constantPacket(480, 6, 6, s.at(i == 100 ? 60'000.0 : 10.0 * i));
    p.devicePosition = 480ull * i;
    s.source.script.push_back(wakeWith({p}));
  }
  s.runFor(300);
  EXPECT_EQ(s.sink.frames(), 3000u * 48);
  std::uint64_t sound = 0;
  for (std::uint64_t f = 0; f < s.sink.frames(); ++f) sound += s.sink.sample(f, 0) == 6;
  EXPECT_EQ(sound, 300u * 480);
}

// A discontinuity flagged by the device: with a stamp the packet goes to its stamp; without
// one (or with a stamp error) its place is unknown, and the next good stamp sets the place
// again at once rather than a frame at a time over minutes.
TEST(RecorderFaults, ADiscontinuityIsPlacedByTheNextGoodStamp) {
  struct {
    const char* name;
    bool stamped;
    std::uint32_t extraFlags;
  } cases[] = {
      {"with a stamp", true, 0},
      {"without a stamp", false, 0},
      {"with a stamp error", true, kTimestampErrorFlag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({48000, 2, SampleKind::Int16});
    std::uint64_t position = 0;
    for (int i = 0; i < 200; ++i) {
      // The glitch: 20 ms of the device's frames lost before packet 100.
      const double ms = 10.0 * i + (i >= 100 ? 20 : 0);
      ScriptedPacket p = constantPacket(480, static_cast<std::int16_t>(i < 100 ? 7 : 8), 0, s.at(ms));
      if (i == 100) {
        p.flags = kDataDiscontinuityFlag | c.extraFlags;
        if (!c.stamped) p.counterPosition = 0;
      }
      p.devicePosition = position;
      position += 480 + (i == 99 ? 960 : 0);
      s.source.script.push_back(wakeWith({p}));
    }
    s.runFor(200);
    // From the packet after the discontinuity on, the sound is at its time, whole: an
    // early stream would end in zeros, a late one past its end.
    for (std::uint64_t f = 1030 * 48; f < 2020 * 48; ++f) ASSERT_EQ(s.sink.sample(f, 0), 8) << f;
    EXPECT_EQ(s.sink.sample(2020 * 48, 0), 0);
  }
}

// Every packet-reading call of a recording failing in turn, on both paths: a failed call
// costs at most that wake's packets, a lost device that cannot be opened again ends the
// recording in its own words, and in every run the header counts exactly what the file holds.
TEST(RecorderFaults, EachPacketReadFailingInTurn) {
  for (bool voice : {false, true}) {
    for (SourceCall failure : {SourceCall::Failed, SourceCall::DeviceLost}) {
      SCOPED_TRACE(::testing::PrintToString(voice) + " " + ::testing::PrintToString(static_cast<int>(failure)));
      bool ranClean = false;
      for (int n = 0; !ranClean; ++n) {
        SCOPED_TRACE(n);
        Session s({48000, 2, SampleKind::Int16}, voice);
        s.source.failCallAt = n;
        s.source.failAtCall = failure;
        for (int i = 0; i < 30; ++i) {
          ScriptedPacket p = constantPacket(480, 9, 9, s.at(10.0 * i));
          p.devicePosition = 480ull * i;
          s.source.script.push_back(wakeWith({p}));
        }
        const StopReason reason = s.runFor(30);
        ranClean = s.source.calls <= n;
        EXPECT_EQ(s.sink.u32At(40), s.sink.frames() * 4);
        std::uint64_t sound = 0;
        for (std::uint64_t f = 0; f < s.sink.frames(); ++f) sound += s.sink.sample(f, 0) == 9;
        if (failure == SourceCall::DeviceLost && !ranClean) {
          // Lost as the stop was asked for: an ordinary end.
          if (s.clock.checks < 30) {
            EXPECT_EQ(reason, StopReason::DeviceLost);
          }
          EXPECT_EQ(sound, static_cast<std::uint64_t>(s.source.released.size()) * 480) << "a placed packet lost";
          continue;
        }
        EXPECT_EQ(reason, StopReason::StopRequested);
        EXPECT_GE(sound, (ranClean ? 30u : 29u) * 480) << "more than the failing wake's packet lost";
      }
    }
  }
}

}  // namespace
}  // namespace taper
