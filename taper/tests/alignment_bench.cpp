// Voice-to-game alignment through the real capture loop: a game click in a captured
// packet and a voice click in a voice packet, both stamped at the same moment, at random
// moments and at several recording rates. Prints how far apart they land in the file and
// writes each trial (rate, the moment in seconds after the start, the game click's
// frame) to the file named by the first argument, for bench_taper.py to give sox the
// same work.
//
// Then clicks after silences: a 10-ms click every 730 ms with nothing captured between
// (loopback delivers nothing while nothing plays), from a device whose clock runs 50 ppm
// either way and whose stamps jitter by 20 us, through the real capture loop on the
// direct path and on the mix ring. Prints how far each click's first frame lands from
// its true time, and writes each click (rate, true time in seconds, frame) to the file
// named by the second argument, for sox to place the same clicks.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "recorder.h"
#include "scripted_capture.h"
#include "timeline_check.h"
#include "voice_writer.h"

using namespace taper;
using namespace taper::testing;

namespace {

constexpr std::int16_t kLoud = 16000;

struct Trial {
  std::uint32_t rate;
  double seconds;
  std::uint64_t gameFrame;
  std::uint64_t voiceFrame;
};

Trial runTrial(std::uint32_t rate, std::int64_t offset100ns) {
  ScriptedClock clock;
  ScriptedSource source(clock, {rate, 2, SampleKind::Int16});
  MemorySink sink;
  WavWriter writer(sink, rate);
  std::vector<std::uint64_t> memory(kVoiceBlockBytes / 8, 0);
  VoiceWriter voiceWriter(memory.data());
  voiceWriter.init();
  VoiceBlock block(memory.data());
  Recorder recorder(source, clock, writer, &block);
  recorder.begin();

  const std::int64_t moment = recorder.startTime100ns() + offset100ns;
  const auto packetFrames = static_cast<std::uint32_t>(rate / 100);
  // A 1-ms pulse in each: a single-sample click would fall between the positions of a
  // slower recording rate.
  ScriptedPacket click = constantPacket(packetFrames, 0, 0, static_cast<std::uint64_t>(moment));
  for (std::uint32_t f = 0; f < rate / 1000; ++f) std::memcpy(click.bytes.data() + 4 * f, &kLoud, 2);  // left only
  const int cycles = static_cast<int>(offset100ns / 100000) + 60;
  for (int i = 0; i < cycles; ++i) source.script.push_back(Wake{});
  const int deliverAt = static_cast<int>(offset100ns / 100000) + 2;
  source.script[deliverAt].packets.push_back(click);
  source.script[deliverAt].then = [&] {
    VoicePacket packet{};
    packet.time100ns = moment;
    packet.session = block.session();
    packet.count = kVoiceMaxSamples;
    for (int i = 0; i < 48; ++i) packet.samples[i] = kLoud;
    voiceWriter.publish(packet);
  };
  clock.stopAfterChecks = cycles;
  recorder.run();
  recorder.finish();

  // Onsets: the first frame at half the pulse's height or more.
  std::uint64_t gameFrame = 0, voiceFrame = 0;
  bool gameFound = false, voiceFound = false;
  for (std::uint64_t f = 0; f < sink.frames() && !(gameFound && voiceFound); ++f) {
    const int left = sink.sample(f, 0), right = sink.sample(f, 1);
    if (!gameFound && left - right >= kLoud / 2) gameFound = true, gameFrame = f;
    if (!voiceFound && right >= kLoud / 2) voiceFound = true, voiceFrame = f;
  }
  return {rate, offset100ns / 1e7, gameFrame, voiceFrame};
}

struct ClickErrors {
  double worstMs = 0;
  double sumMs = 0;
  int count = 0;
};

ClickErrors clicksAfterSilences(bool ring, double ppm, std::FILE* out) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kPeriod = 730 * 48;
  ScriptedClock clock;
  ScriptedSource source(clock, {kRate, 2, SampleKind::Int16});
  MemorySink sink;
  WavWriter writer(sink, kRate);
  std::vector<std::uint64_t> memory(kVoiceBlockBytes / 8, 0);
  VoiceWriter voiceWriter(memory.data());
  voiceWriter.init();
  VoiceBlock block(memory.data());
  Recorder recorder(source, clock, writer, ring ? &block : nullptr);
  recorder.begin();
  DriftingClock device{kRate, ppm, 20, 100};
  std::uint64_t clicks = 0;
  source.generate = [&] {
    std::vector<ScriptedPacket> packets;
    const double nowMs = static_cast<double>(clock.counter - recorder.startTime100ns()) / kTicksPerMs;
    for (; device.trueMs(static_cast<double>(clicks * kPeriod + 480)) <= nowMs; ++clicks) {
      const double stampMs = device.stampMs(static_cast<double>(clicks * kPeriod));
      packets.push_back(codedPacket(0, 480, static_cast<std::uint64_t>(recorder.startTime100ns() +
                                                                        static_cast<std::int64_t>(stampMs * kTicksPerMs))));
    }
    return packets;
  };
  clock.stopAfterChecks = 6000;
  recorder.run();
  recorder.finish();
  ClickErrors errors;
  for (std::uint64_t f = 0; f < sink.frames(); ++f) {
    if (sink.sample(f, 0) == 0) continue;
    const double trueMs = device.trueMs(static_cast<double>(errors.count) * kPeriod);
    const double ms = std::fabs(f * 1000.0 / kRate - trueMs);
    errors.worstMs = std::max(errors.worstMs, ms);
    errors.sumMs += ms;
    if (out) std::fprintf(out, "%u %.9f %llu\n", kRate, trueMs / 1000, static_cast<unsigned long long>(f));
    ++errors.count;
    while (f < sink.frames() && sink.sample(f, 0) != 0) ++f;
  }
  return errors;
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* trials = argc > 1 ? std::fopen(argv[1], "w") : nullptr;
  std::mt19937_64 random(20261214);
  const std::uint32_t rates[] = {44100, 48000, 88200, 96000};
  for (std::uint32_t rate : rates) {
    double worst = 0, sum = 0;
    const int count = 10;
    for (int i = 0; i < count; ++i) {
      // Any moment between 0.3 and 1.3 s after the start, to the 100 ns.
      const std::int64_t offset = 3'000'000 + static_cast<std::int64_t>(random() % 10'000'000);
      const Trial t = runTrial(rate, offset);
      const double ms = std::fabs(static_cast<double>(t.voiceFrame) - static_cast<double>(t.gameFrame)) * 1000.0 / rate;
      worst = std::max(worst, ms);
      sum += ms;
      if (trials) std::fprintf(trials, "%u %.7f %llu\n", t.rate, t.seconds, static_cast<unsigned long long>(t.gameFrame));
    }
    std::printf("recorder at %u Hz: voice-to-click offset max %.4f ms, mean %.4f ms over %d trials\n", rate, worst,
                sum / count, count);
  }
  if (trials) std::fclose(trials);

  std::FILE* clicks = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
  for (const bool ring : {false, true}) {
    for (const double ppm : {-50.0, 0.0, 50.0}) {
      const ClickErrors e = clicksAfterSilences(ring, ppm, clicks);
      std::printf("recorder, %s, device %+.0f ppm, stamps +-20 us: clicks after silences land max %.4f ms, mean %.4f ms"
                  " from their true time over %d clicks\n",
                  ring ? "mix ring" : "direct path", ppm, e.worstMs, e.count ? e.sumMs / e.count : 0.0, e.count);
    }
  }
  if (clicks) std::fclose(clicks);
  return 0;
}
