#include "mix_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "scripted_capture.h"

namespace taper {
namespace {

constexpr std::int64_t kStart = 123'456'789;  // start_time_100ns of the recording

VoicePacket voicePacket(std::int64_t time100ns, std::vector<std::int16_t> samples) {
  VoicePacket p{};
  p.time100ns = time100ns;
  p.count = static_cast<std::uint32_t>(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) p.samples[i] = samples[i];
  return p;
}

std::vector<std::int16_t> ramp(std::size_t n, int from = 1) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<int>(i));
  return v;
}

// A captured packet, placed where the stream's placer puts it with the clock at due
// (device positions all 0, so no packet continues another by its numbers).
void placeCapture(MixRing& ring, PacketPlacer& placer, const std::int16_t* stereo, std::uint32_t frames,
                  std::uint32_t flags, std::uint64_t counterPosition, std::uint64_t due = 1000) {
  ring.placeCapture(stereo, frames, placer.place({frames, flags, 0, counterPosition}, ring.captureNext(), due));
}

// Flushes the ring into a fresh file and returns the left channel of each frame.
std::vector<std::int16_t> flushLeft(MixRing& ring, std::uint64_t upTo) {
  testing::MemorySink sink;
  WavWriter writer(sink, ring.rate());
  ring.flushTo(upTo, writer);
  std::vector<std::int16_t> left;
  for (std::uint64_t f = 0; f < sink.frames(); ++f) left.push_back(sink.sample(f, 0));
  return left;
}

TEST(MixRingVoice, APacketStampedAtTheStartAtEachRate) {
  const auto samples = ramp(960);
  struct {
    std::uint32_t rate;
    std::size_t covered;
    std::function<std::int16_t(std::size_t)> expected;
  } cases[] = {
      {48000, 960, [&](std::size_t j) { return samples[j]; }},
      {44100, 882,
       [&](std::size_t j) {
         const double s = j * 48000.0 / 44100.0;
         const auto i = static_cast<std::size_t>(s);
         const double f = s - i;
         return static_cast<std::int16_t>(std::round(samples[i] * (1 - f) + samples[std::min<std::size_t>(i + 1, 959)] * f));
       }},
      {96000, 1920,
       [&](std::size_t j) {
         if (j % 2 == 0) return samples[j / 2];
         // the mean of two neighbours, halves away from zero; the last sample is held
         const int a = samples[j / 2], b = samples[std::min<std::size_t>(j / 2 + 1, 959)];
         return static_cast<std::int16_t>(std::round((a + b) / 2.0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    MixRing ring(c.rate);
    ring.placeVoice(voicePacket(kStart, samples), kStart);
    const auto left = flushLeft(ring, c.covered + 10);
    for (std::size_t j = 0; j < c.covered; ++j) ASSERT_EQ(left[j], c.expected(j)) << "position " << j;
    for (std::size_t j = c.covered; j < left.size(); ++j) ASSERT_EQ(left[j], 0) << "position " << j;
  }
}

TEST(MixRingVoice, HalvesRoundAwayFromZeroAndTheLastSampleIsHeld) {
  MixRing ring(96000);
  ring.placeVoice(voicePacket(kStart, {1, 2, -1, -2}), kStart);
  EXPECT_EQ(flushLeft(ring, 8), (std::vector<std::int16_t>{1, 2, 2, 1, -1, -2, -2, -2}));
}

TEST(MixRingVoice, PlacementAgainstTheWindow) {
  const std::int64_t ms = 10000;
  struct {
    const char* name;
    std::uint64_t flushedBefore;
    std::vector<VoicePacket> packets;
    std::uint64_t flushTo;
    std::vector<std::pair<std::uint64_t, std::int16_t>> expected;  // position, left value
  } cases[] = {
      // 10 samples starting 5 samples (at 48 kHz) before the start: only the last 5 land.
      // Three samples at 48 kHz are exactly 625 ticks of 100 ns.
      {"stamped before the start", 0, {voicePacket(kStart - 2 * 625, ramp(10, 100))}, 8, {{0, 106}, {3, 109}, {4, 0}}},
      {"arrives after its positions were flushed", 960, {voicePacket(kStart, ramp(960, 1))}, 1000,
       {{960, 0}, {999, 0}}},
      {"straddles the flushed edge", 480, {voicePacket(kStart, ramp(960, 1))}, 1000, {{480, 481}, {959, 960}, {960, 0}}},
      {"later packet wins on shared positions", 0,
       {voicePacket(kStart, std::vector<std::int16_t>(960, 7)), voicePacket(kStart + 10 * ms, std::vector<std::int16_t>(960, -3))},
       1500, {{479, 7}, {480, -3}, {1439, -3}, {1440, 0}}},
      {"beyond the ring's two seconds is dropped", 0, {voicePacket(kStart + 95994 / 3 * 625, ramp(10, 1))}, 96010,
       {{95993, 0}, {95994, 1}, {95999, 6}, {96000, 0}, {96003, 0}}},
      // The writer is another program: a stamp at either end of the 64-bit range places
      // nothing (and overflows nothing), and the next good packet still lands.
      {"stamps at the ends of the 64-bit range",
       0,
       {voicePacket(INT64_MIN, ramp(960, 1)), voicePacket(INT64_MAX, ramp(960, 1)), voicePacket(kStart, ramp(3, 5))},
       4,
       {{0, 5}, {2, 7}, {3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixRing ring(48000);
    testing::MemorySink sink;
    WavWriter writer(sink, 48000);
    ring.flushTo(c.flushedBefore, writer);
    for (const auto& p : c.packets) ring.placeVoice(p, kStart);
    ring.flushTo(c.flushTo, writer);
    ASSERT_EQ(sink.frames(), c.flushTo);
    for (const auto& [position, value] : c.expected) {
      SCOPED_TRACE(position);
      EXPECT_EQ(sink.sample(position, 0), value);
      EXPECT_EQ(sink.sample(position, 1), value);
    }
  }
}

TEST(MixRingCapture, TimeStampsPlaceAndOthersFollow) {
  MixRing ring(48000);
  PacketPlacer placer(48000, kStart);
  std::int16_t a[2 * 3] = {1, -1, 2, -2, 3, -3};
  // Stamped 10 ms after the start: positions 480..482.
  placeCapture(ring, placer, a, 3, 0, kStart + 100000);
  EXPECT_EQ(ring.highWater(), 483u);
  // No stamp, a time-stamp error, a stamp at the far end of the counter's range (wild,
  // beyond where the clock allows): each follows the previous packet.
  placeCapture(ring, placer, a, 3, 0, 0);
  placeCapture(ring, placer, a, 3, kTimestampErrorFlag, kStart + 1);
  placeCapture(ring, placer, a, 3, 0, 0x8000'0000'0000'0000ull);
  EXPECT_EQ(ring.highWater(), 492u);
  // Stamped 20 ms in, far from where the last one ended: at its stamp, 960..962.
  placeCapture(ring, placer, a, 3, 0, kStart + 200000);
  EXPECT_EQ(ring.highWater(), 963u);
  // A silent packet stamped back at 481 overwrites (not adds) with zeros, and never
  // lowers the high water.
  placeCapture(ring, placer, nullptr, 1, kSilentFlag, kStart + 100000 + 208);
  EXPECT_EQ(ring.highWater(), 963u);
  // A packet wholly before the start changes nothing.
  placeCapture(ring, placer, a, 3, 0, kStart - 20834);
  EXPECT_EQ(ring.highWater(), 963u);

  testing::MemorySink sink;
  WavWriter writer(sink, 48000);
  ring.flushTo(970, writer);
  EXPECT_EQ(sink.sample(479, 0), 0);
  EXPECT_EQ(sink.sample(480, 0), 1);
  EXPECT_EQ(sink.sample(481, 1), 0);
  EXPECT_EQ(sink.sample(482, 1), -3);
  EXPECT_EQ(sink.sample(483, 0), 1);
  EXPECT_EQ(sink.sample(491, 1), -3);
  EXPECT_EQ(sink.sample(492, 0), 0);
  EXPECT_EQ(sink.sample(960, 0), 1);
  EXPECT_EQ(sink.sample(962, 1), -3);
  EXPECT_EQ(sink.sample(963, 1), 0);
}

// Packets stamped within a millisecond of where the previous one ended follow it without
// a gap or an overlap; drift beyond a quarter of a millisecond moves the seam by one frame.
TEST(MixRingCapture, SeamsNearTheLastEndStayWhole) {
  struct {
    const char* name;
    double stampFrames;  // where the second packet's stamp puts it; the first ends at 483
    std::vector<std::pair<std::uint64_t, std::int16_t>> expected;
    std::uint64_t end;
  } cases[] = {
      {"a frame late", 484, {{482, 3}, {483, 4}, {485, 6}, {486, 0}}, 486},
      {"a frame early", 482, {{482, 3}, {483, 4}, {485, 6}, {486, 0}}, 486},
      {"more than a quarter of a millisecond late: the first frame held once more", 483 + 13,
       {{482, 3}, {483, 4}, {484, 4}, {486, 6}, {487, 0}}, 487},
      {"more than a quarter of a millisecond early: the first frame dropped", 483 - 13,
       {{482, 3}, {483, 5}, {484, 6}, {485, 0}}, 485},
      {"more than a millisecond late: at its stamp, silence before", 483 + 49,
       {{482, 3}, {483, 0}, {531, 0}, {532, 4}, {534, 6}}, 535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixRing ring(48000);
    PacketPlacer placer(48000, kStart);
    std::int16_t first[2 * 3] = {1, 1, 2, 2, 3, 3};
    std::int16_t second[2 * 3] = {4, 4, 5, 5, 6, 6};
    placeCapture(ring, placer, first, 3, 0, kStart + 100000);
    placeCapture(ring, placer, second, 3, 0,
                 kStart + static_cast<std::int64_t>(c.stampFrames * 10000000 / 48000 + 0.5));
    EXPECT_EQ(ring.captureNext(), static_cast<std::int64_t>(c.end));
    testing::MemorySink sink;
    WavWriter writer(sink, 48000);
    ring.flushTo(540, writer);
    for (const auto& [position, value] : c.expected) {
      SCOPED_TRACE(position);
      EXPECT_EQ(sink.sample(position, 0), value);
    }
  }
}

TEST(MixRing, FullScaleSumsClampAndFlushedPositionsAreCleared) {
  MixRing ring(48000);
  std::int16_t loud[4] = {32767, -32768, -32768, 32767};
  PacketPlacer placer(48000, kStart);
  placeCapture(ring, placer, loud, 2, 0, kStart + 1);
  ring.placeVoice(voicePacket(kStart, {32767, -32768}), kStart);
  testing::MemorySink sink;
  WavWriter writer(sink, 48000);
  ring.flushTo(2, writer);
  EXPECT_EQ(sink.sample(0, 0), 32767);
  EXPECT_EQ(sink.sample(0, 1), -1);  // -32768 + 32767
  EXPECT_EQ(sink.sample(1, 0), -32768);
  EXPECT_EQ(sink.sample(1, 1), -1);
  // Two seconds on, the same slots hold nothing of the first pass.
  ring.flushTo(2 + ring.capacity(), writer);
  EXPECT_EQ(sink.sample(ring.capacity(), 0), 0);
  EXPECT_EQ(sink.sample(ring.capacity() + 1, 1), 0);
  EXPECT_EQ(sink.largestAppend, 4800u * 4);
}

TEST(MixRing, CatchUpMovesAStalledStreamToATwentiethBehind) {
  struct {
    std::uint64_t highWater;
    std::uint64_t due;
    std::uint64_t expected;
  } cases[] = {
      {0, 9600, 0},          // exactly the lag behind: left alone
      {0, 9601, 9601 - 2400},
      {50000, 48000, 50000},  // ahead of the clock: left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due);
    MixRing ring(48000);
    PacketPlacer placer(48000, kStart);
    if (c.highWater) placeCapture(ring, placer, nullptr, static_cast<std::uint32_t>(c.highWater), kSilentFlag, 0);
    ring.catchUp(c.due);
    EXPECT_EQ(ring.highWater(), c.expected);
  }
}

}  // namespace
}  // namespace taper
