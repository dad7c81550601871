/*
 * Checks the recorder's side of the voice block against a writer playing the voice library over
 * one zeroed block of memory. It covers three things: that the magic is recognized only once it is
 * written, and that starting a session discards earlier packets and claims the next session
 * number. It also checks that a drain consumes, filters and drops packets by the block's rules,
 * including when the free-running indices wrap past 2^32.
 */
#include "voice_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "voice_writer.h"

namespace taper {
namespace {

using testing::VoiceWriter;

// Holds the block in 8-byte words so that the 32-bit atomic fields and the 64-bit packet stamps
// are aligned; memory is declared first so it exists before the writer and the block, which view
// the same bytes, are built.
struct Block {
  std::vector<std::uint64_t> memory = std::vector<std::uint64_t>(kVoiceBlockBytes / 8, 0);
  VoiceWriter writer{memory.data()};
  VoiceBlock block{memory.data()};
};

TEST(VoiceBlock, MagicAndSessionStart) {
  Block b;
  EXPECT_FALSE(b.block.magicMatches());
  b.writer.init();
  EXPECT_TRUE(b.block.magicMatches());
  b.writer.field(voice_layout::kSessionCounter).store(41);
  for (int i = 0; i < 5; ++i) b.writer.publish(0, 42, 960, 1);  // stamped ahead with the next number
  b.block.startSession();
  EXPECT_EQ(b.block.session(), 42u);
  EXPECT_EQ(b.writer.session(), 42u);
  EXPECT_EQ(b.writer.field(voice_layout::kActive).load(), 1u);
  // startSession copied write_index, 5, into read_index, so the five packets stamped 42 already
  // count as read and the drain below finds nothing to consume.
  EXPECT_EQ(b.writer.field(voice_layout::kReadIndex).load(), 5u);
  int accepted = 0;
  EXPECT_EQ(b.block.drain([&](const VoicePacket&) { ++accepted; }), 0u) << "packets from before the session were kept";
  b.block.setActive(false);
  EXPECT_EQ(b.writer.field(voice_layout::kActive).load(), 0u);
}

TEST(VoiceBlock, DrainRules) {
  struct Publish {
    int times;
    int sessionOffset;  // 0 = the current session
    std::uint32_t count;
  };
  struct {
    const char* name;
    std::uint32_t startIndex;
    std::uint32_t drainedBefore;  // published and drained in an earlier cycle
    std::vector<Publish> published;
    std::uint32_t consumed;
    int accepted;
    std::uint32_t readAdvance;
  } cases[] = {
      {"accepted packets", 0, 0, {{3, 0, 960}}, 3, 3, 3},
      {"another session's packets are consumed and ignored", 0, 0, {{2, 1, 960}, {1, -1, 960}, {1, 0, 1}}, 4, 1, 4},
      {"counts outside 1..960 are consumed and ignored", 0, 0, {{1, 0, 0}, {1, 0, 961}, {1, 0, 960}}, 3, 1, 3},
      {"256 outstanding are all taken", 0, 0, {{256, 0, 960}}, 256, 256, 256},
      // The writer refills the slots the recorder freed: the drain still takes the 256
      // outstanding, and only those.
      {"256 refilled after an earlier drain are all taken", 0, 200, {{256, 0, 960}}, 256, 256, 256},
      {"a backlog of 257 is dropped whole", 0, 0, {{257, 0, 960}}, 0, 0, 257},
      {"indices wrap past 2^32", 0xFFFFFFFEu, 0, {{5, 0, 480}}, 5, 5, 5},
      {"a backlog across the wrap is dropped", 0xFFFFFF00u, 0, {{300, 0, 480}}, 0, 0, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b;
    b.writer.init();
    // Sets write_index back by drainedBefore so that, once startSession copies it to read_index
    // and those packets are drained, both indices stand at startIndex; for the refilled case 0 -
    // 200 wraps to 0xFFFFFF38.
    b.writer.field(voice_layout::kWriteIndex).store(c.startIndex - c.drainedBefore);
    b.block.startSession();
    for (std::uint32_t i = 0; i < c.drainedBefore; ++i) b.writer.publish(-1, b.block.session(), 960, 0);
    EXPECT_EQ(b.block.drain([](const VoicePacket&) {}), c.drainedBefore);
    for (const auto& p : c.published)
      for (int i = 0; i < p.times; ++i)
        b.writer.publish(i, b.block.session() + p.sessionOffset, p.count, static_cast<std::int16_t>(i));
    int accepted = 0;
    std::int64_t lastTime = -1;
    const std::uint32_t consumed = b.block.drain([&](const VoicePacket& packet) {
      ++accepted;
      // Stamps restart from 0 in each publish group, but every case accepts packets from one group
      // only, so the accepted ones must rise.
      EXPECT_GT(packet.time100ns, lastTime) << "packets out of order";
      lastTime = packet.time100ns;
    });
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(accepted, c.accepted);
    // The sum wraps like the indices: 0xFFFFFF00 + 300 gives 44, where a dropped backlog leaves
    // read_index equal to write_index.
    EXPECT_EQ(b.writer.field(voice_layout::kReadIndex).load(), c.startIndex + c.readAdvance);
    EXPECT_EQ(b.block.drain([](const VoicePacket&) {}), 0u) << "a drain took more than was outstanding";
  }
}

}  // namespace
}  // namespace taper
