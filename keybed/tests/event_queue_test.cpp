/*
 * Tests for the event queue used on its own. They check that a pop on an empty queue gives 0, that
 * a full queue refuses pushes and counts them as dropped, that counters started near 2^32 wrap
 * without reordering anything, that flush and reset empty the queue, and that one producer thread
 * against a polling consumer delivers every event in order. Each popped entry holds the packed
 * value in its low 32 bits and the time stamp in its high 32 bits, and entry() rebuilds that shape
 * for comparisons. freshQueue seeds the counters, so the wrap cases are reached quickly.
 */
#include "event_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace keybed {
namespace {

// Pushing kFull entries fills the queue exactly, so the next push is the first to be dropped.
constexpr std::uint32_t kFull = EventQueue::kCapacity;

// For example, entry(1, 10) is 1 | (10 << 32): the packed value is in the low half and the stamp
// is in the high half.
std::uint64_t entry(std::uint32_t packed, std::uint32_t timeStamp) {
  return packed | (static_cast<std::uint64_t>(timeStamp) << 32);
}

// The queue is 8 KiB and more: keep it off the test's stack.
std::unique_ptr<EventQueue> freshQueue(std::uint32_t startCount = 0) {
  auto queue = std::make_unique<EventQueue>();
  // The start count seeds the counters, so a test can begin just below the 32-bit wrap.
  queue->reset(startCount);
  return queue;
}

TEST(EventQueue, EmptyPopsZero) {
  auto queue = freshQueue();
  EXPECT_EQ(queue->pop(), 0u);
  EXPECT_EQ(queue->queued(), 0u);
}

TEST(EventQueue, FullQueueDropsUntilOnePopMakesRoom) {
  // Each start makes the wrap happen at a different point: never; partway through the 1,024
  // pushes, since 500 is below capacity; or on the very first push.
  for (std::uint32_t start : {0u, 0xFFFFFFFFu - 500u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(start);
    auto queue = freshQueue(start);
    for (std::uint32_t i = 1; i <= kFull; ++i) ASSERT_TRUE(queue->push(i, i * 10));
    EXPECT_EQ(queue->queued(), kFull);

    EXPECT_FALSE(queue->push(9999, 1));
    EXPECT_FALSE(queue->push(9998, 2));
    EXPECT_EQ(queue->dropped(), 2u);

    // One pop frees exactly one slot, so the next push fits and the dropped count stays at 2.
    EXPECT_EQ(queue->pop(), entry(1, 10));
    EXPECT_TRUE(queue->push(5000, 77));
    EXPECT_EQ(queue->dropped(), 2u);

    // The survivors come out in order, the dropped ones never.
    for (std::uint32_t i = 2; i <= kFull; ++i) ASSERT_EQ(queue->pop(), entry(i, i * 10));
    EXPECT_EQ(queue->pop(), entry(5000, 77));
    EXPECT_EQ(queue->pop(), 0u);
  }
}

TEST(EventQueue, CountersWrapPastTwoToThe32) {
  auto queue = freshQueue(0xFFFFFFF0u);
  for (std::uint32_t round = 0; round < 64; ++round) {
    // One push and one pop per round: starting from 0xFFFFFFF0, the counters cross zero after 16
    // of the 64 rounds.
    ASSERT_TRUE(queue->push(round + 1, round));
    ASSERT_EQ(queue->queued(), 1u);
    ASSERT_EQ(queue->pop(), entry(round + 1, round));
  }
  // flush returns the write counter. Here 0xFFFFFFF0 + 64 wraps in 32 bits to 0x30.
  EXPECT_EQ(queue->flush(), 0xFFFFFFF0u + 64u);  // wrapped to 0x30
  EXPECT_EQ(queue->queued(), 0u);
}

TEST(EventQueue, FlushDiscardsEverythingAndReturnsWriteCounter) {
  auto queue = freshQueue();
  for (std::uint32_t i = 1; i <= 5; ++i) queue->push(i, i);
  queue->pop();
  // flush gives 5 even though one entry was already popped: it reports pushes made, not entries
  // left.
  EXPECT_EQ(queue->flush(), 5u);
  EXPECT_EQ(queue->pop(), 0u);
  queue->push(42, 1);
  EXPECT_EQ(queue->pop(), entry(42, 1));
}

TEST(EventQueue, ResetEmptiesAndClearsDropped) {
  auto queue = freshQueue();
  // i runs from 0 to kFull, which is kFull + 1 pushes, so exactly the last push is dropped.
  for (std::uint32_t i = 0; i <= kFull; ++i) queue->push(i + 1, 0);
  ASSERT_EQ(queue->dropped(), 1u);
  queue->reset();
  EXPECT_EQ(queue->dropped(), 0u);
  EXPECT_EQ(queue->pop(), 0u);
}

// One producer thread against the polling consumer: nothing lost, duplicated or
// reordered, across the counters' wrap. The producer waits while the queue is full
// so every event must come through.
TEST(EventQueue, ProducerThreadAgainstPollingConsumer) {
  constexpr std::uint32_t kEvents = 2'000'000;
  // Starting half the run below 0xFFFFFFFF puts the wrap in the middle of the 2,000,000 events.
  auto queue = freshQueue(0xFFFFFFFFu - kEvents / 2);
  std::thread producer([&] {
    for (std::uint32_t i = 1; i <= kEvents;) {
      // The stamp ~i differs from i in every bit, so a read that mixes halves of two entries fails
      // the comparison.
      if (queue->push(i, ~i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t received = 0;
  std::uint32_t firstWrong = 0;
  while (received < kEvents) {
    const std::uint64_t event = queue->pop();
    // 0 means empty here. Real entries are never 0, because the packed values start at 1.
    if (event == 0) continue;
    ++received;
    // Only the first mismatch is kept, so the failure message names where the order first broke.
    if (firstWrong == 0 && event != entry(received, ~received)) firstWrong = received;
  }
  producer.join();
  EXPECT_EQ(firstWrong, 0u) << "event " << firstWrong << " arrived out of order or torn";
  EXPECT_EQ(queue->pop(), 0u);
}

}  // namespace
}  // namespace keybed
