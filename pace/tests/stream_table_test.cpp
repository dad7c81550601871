/*
 * Checks StreamTable's handles: insert returns a record's index plus one and reuses the lowest
 * record no longer in use, while find returns only records in use and clear empties the table.
 */
#include "stream_table.h"

#include <gtest/gtest.h>

namespace pace {
namespace {

// The source stream is the tempo plus 100, so a found record shows which insert filled it: tempo
// 60 gives 160.
StreamRecord streams(std::uint32_t tempo) {
  StreamRecord record;
  record.tempoStream = tempo;
  record.sourceStream = tempo + 100;
  return record;
}

TEST(StreamTable, HandlesAreIndexPlusOneAndTheLowestFreeRecordIsReused) {
  StreamTable table;
  EXPECT_EQ(table.insert(streams(10)), 1);
  EXPECT_EQ(table.insert(streams(20)), 2);
  EXPECT_EQ(table.insert(streams(30)), 3);
  table.find(2)->inUse = false;
  table.find(1)->inUse = false;
  // Records 1 and 2 were freed, so they are reused lowest first, and only the third insert adds a
  // fourth record.
  EXPECT_EQ(table.insert(streams(40)), 1);
  EXPECT_EQ(table.insert(streams(50)), 2);
  EXPECT_EQ(table.insert(streams(60)), 4);
  EXPECT_EQ(table.find(2)->tempoStream, 50u);
  EXPECT_EQ(table.find(4)->sourceStream, 160u);
}

TEST(StreamTable, OnlyLiveRecordsAreFound) {
  StreamTable table;
  table.insert(streams(1));
  table.insert(streams(2));
  table.find(2)->inUse = false;
  for (int handle : {0, -1, -2147483647 - 1, 2, 3, 2147483647}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(table.find(handle), nullptr);
  }
  table.clear();
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.insert(streams(3)), 1);
}

}  // namespace
}  // namespace pace
