/*
 * Checks packShortMessage, which turns a WinMM short message into the library's packed event. The
 * packed event holds the kind from bit 25, the channel in bits 21 to 24, a value from bit 7, and
 * the note or controller in the low 7 bits. A table covers each kept status, 7-bit masking and the
 * statuses dropped to 0; a sweep checks all 16 channels of the kept ones.
 */
#include "midi_message.h"

#include <gtest/gtest.h>

namespace keybed {
namespace {

// Lays bytes out as the callback receives them: (0x90, 60, 100) gives 0x643C90.
constexpr std::uint32_t shortMessage(std::uint32_t status, std::uint32_t data1, std::uint32_t data2) {
  return status | (data1 << 8) | (data2 << 16);
}

TEST(PackShortMessage, StatusTable) {
  struct Case {
    const char* name;
    std::uint32_t message;
    // 0 means dropped. Pitch bend joins both bytes low first: 0x00, 0x40 gives 0x40 << 7 = 8192.
    std::uint32_t expected;
  } cases[] = {
      {"note on ch1", shortMessage(0x90, 60, 100), (1u << 25) | (0u << 21) | (100u << 7) | 60u},
      {"note on vel 0 ch10 is note off", shortMessage(0x99, 38, 0), (2u << 25) | (9u << 21) | 38u},
      {"note off keeps release velocity", shortMessage(0x83, 64, 45), packEvent(EventKind::NoteOff, 3, 45, 64)},
      {"control change sustain", shortMessage(0xB0, 64, 127), (3u << 25) | (127u << 7) | 64u},
      {"pitch bend centre", shortMessage(0xE0, 0x00, 0x40), (4u << 25) | (8192u << 7)},
      {"pitch bend extremes", shortMessage(0xEF, 0x7F, 0x7F), packEvent(EventKind::PitchBend, 15, 16383, 0)},
      {"pitch bend lowest", shortMessage(0xE5, 0, 0), packEvent(EventKind::PitchBend, 5, 0, 0)},
      {"data bytes masked to 7 bits", shortMessage(0x91, 0xBC, 0xE4), packEvent(EventKind::NoteOn, 1, 0x64, 0x3C)},
      {"masked velocity 0x80 is note off", shortMessage(0x90, 60, 0x80), packEvent(EventKind::NoteOff, 0, 0, 60)},
      {"bytes above the message ignored", 0xFF000000u | shortMessage(0xB2, 7, 100), packEvent(EventKind::ControlChange, 2, 100, 7)},
      {"poly pressure ignored", shortMessage(0xA0, 60, 50), 0},
      {"program change ignored", shortMessage(0xC0, 5, 0), 0},
      {"channel pressure ignored", shortMessage(0xD0, 70, 0), 0},
      {"clock ignored", shortMessage(0xF8, 0, 0), 0},
      {"sysex start ignored", shortMessage(0xF0, 0x7E, 0), 0},
      {"active sensing ignored", shortMessage(0xFE, 0, 0), 0},
      {"data byte as status ignored", shortMessage(0x40, 60, 100), 0},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packShortMessage(c.message), c.expected);
  }
}

TEST(PackShortMessage, EveryQueuedEventIsNonZeroWithTopBitsClear) {
  for (std::uint32_t status : {0x80u, 0x90u, 0xB0u, 0xE0u}) {
    for (std::uint32_t channel = 0; channel < 16; ++channel) {
      for (std::uint32_t data : {0u, 1u, 0x7Fu}) {
        const std::uint32_t packed = packShortMessage(shortMessage(status | channel, data, data));
        // A note on with velocity 0 must come out as a note off (kind 2).
        if (status == 0x90 && data == 0) {
          EXPECT_EQ(packed >> 25, 2u);
        }
        // 0 marks a dropped message, so no kept event may pack to it.
        EXPECT_NE(packed, 0u);
        EXPECT_EQ(packed >> 28, 0u);
        EXPECT_EQ((packed >> 21) & 0xF, channel);
      }
    }
  }
}

}  // namespace
}  // namespace keybed
