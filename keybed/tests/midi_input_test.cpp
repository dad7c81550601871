// The exports over scripted devices, with events delivered through the real device
// callback exactly as the platform's MIDI thread calls it.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "midi_message.h"
#include "module.h"
#include "scripted_devices.h"
#include "winmm_devices.h"

extern "C" {
// These are declared with C linkage to match the game-facing names. The tests drive the library
// only through these and through useDevicesForTesting.
int hm_device_count();
int hm_list_devices();
int hm_open(int);
void hm_close();
int hm_is_open();
int hm_last_error();
long long hm_poll();
unsigned int hm_poll_time();
unsigned int hm_flush();
unsigned int hm_dropped();
int hm_still_there();
}

namespace keybed {
namespace {

// These are notification codes other than kMimData. They are used to show that the callback queues
// nothing for them.
constexpr UINT kMimOpen = 0x3C1;
constexpr UINT kMimLongData = 0x3C4;
constexpr UINT kMimError = 0x3C5;

// Calls the device callback directly, with a null handle and zero instance data, the way the MIDI
// thread does. The short message and the stamp go in the last two arguments.
void deliver(UINT message, std::uint32_t shortMessage, std::uint32_t timeStamp) {
  midiInputCallback(nullptr, message, 0, shortMessage, timeStamp);
}
// Builds a note on for channel 0: the note is data 1 and the velocity, 100, is data 2. For note 60
// this gives 0x643C90.
void noteOn(std::uint32_t note, std::uint32_t timeStamp) { deliver(kMimData, 0x90 | (note << 8) | (100 << 16), timeStamp); }

std::uint64_t entry(std::uint32_t packed, std::uint32_t timeStamp) {
  return packed | (static_cast<std::uint64_t>(timeStamp) << 32);
}

class MidiInputTest : public ::testing::Test {
 protected:
  // TearDown closes before restoring the platform devices, since module.h allows the swap only
  // while no device is open.
  void SetUp() override {
    devices.names = {std::string("Keys A"), std::string("Keys B")};
    useDevicesForTesting(&devices);
  }
  void TearDown() override {
    hm_close();
    useDevicesForTesting(nullptr);
  }
  ScriptedDevices devices;
};

TEST_F(MidiInputTest, CallbackQueuesOnlyShortMessagesOfTheFourKinds) {
  ASSERT_EQ(hm_open(0), 1);
  // Of the seven deliveries, only pitch bend and the velocity-0 note on are queued. The other
  // notifications and the program change and clock messages are dropped.
  deliver(kMimOpen, 0x90 | (60 << 8) | (100 << 16), 1);
  deliver(kMimLongData, 0x90 | (61 << 8) | (100 << 16), 2);
  deliver(kMimError, 0x90 | (62 << 8) | (100 << 16), 3);
  deliver(kMimData, 0xC0 | (5 << 8), 4);            // program change
  deliver(kMimData, 0xF8, 5);                       // clock
  deliver(kMimData, 0xE0 | (0x40 << 16), 6);        // pitch bend centre
  deliver(kMimData, 0x99 | (38 << 8), 7);           // note on vel 0 on channel 10
  // Data 1 is 0 and data 2 is 0x40, so the bend value is 0x40 * 128 + 0 = 8192.
  EXPECT_EQ(hm_poll(), entry(packEvent(EventKind::PitchBend, 0, 8192, 0), 6));
  EXPECT_EQ(hm_poll_time(), 6u);
  // Status 0x99 is channel 9, and velocity 0 turns the note on into a note off with value 0.
  EXPECT_EQ(hm_poll(), entry(packEvent(EventKind::NoteOff, 9, 0, 38), 7));
  EXPECT_EQ(hm_poll(), 0);
  EXPECT_EQ(hm_poll_time(), 7u) << "an empty poll keeps the last stamp";
}

TEST_F(MidiInputTest, ThirtyTwoBitCallerGetsThePackedEventAlone) {
  ASSERT_EQ(hm_open(0), 1);
  noteOn(60, 0xABCDEF01u);
  // A game binding that declares the result as a 32-bit int reads only the low half.
  auto poll32 = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(&hm_poll));
  EXPECT_EQ(static_cast<std::uint32_t>(poll32()), packEvent(EventKind::NoteOn, 0, 100, 60));
  EXPECT_EQ(hm_poll_time(), 0xABCDEF01u);
}

TEST_F(MidiInputTest, OverflowCountsDroppedAndOnePollMakesRoom) {
  ASSERT_EQ(hm_open(0), 1);
  // 1,024 notes fill the queue exactly, so the next note is the first dropped.
  for (std::uint32_t i = 0; i < 1024; ++i) noteOn(i % 128, i);
  EXPECT_EQ(hm_dropped(), 0u);
  noteOn(1, 5000);
  EXPECT_EQ(hm_dropped(), 1u);
  EXPECT_NE(hm_poll(), 0);
  noteOn(2, 6000);
  EXPECT_EQ(hm_dropped(), 1u);
  long long last = 0;
  // The 1,023 survivors of the first fill come out first, and the note queued after the pop comes
  // out last.
  for (int i = 0; i < 1024; ++i) last = hm_poll();
  EXPECT_EQ(last, static_cast<long long>(entry(packEvent(EventKind::NoteOn, 0, 100, 2), 6000)));
  EXPECT_EQ(hm_poll(), 0);
}

TEST_F(MidiInputTest, FlushReturnsWriteCounterAndEmpties) {
  ASSERT_EQ(hm_open(0), 1);
  for (std::uint32_t i = 0; i < 3; ++i) noteOn(60, i);
  EXPECT_EQ(hm_poll() != 0, true);
  // Three notes were pushed, so flush returns 3 even after one poll.
  EXPECT_EQ(hm_flush(), 3u);
  EXPECT_EQ(hm_poll(), 0);
}

TEST_F(MidiInputTest, CloseKeepsTheQueueAndReopenEmptiesIt) {
  ASSERT_EQ(hm_open(1), 1);
  noteOn(60, 10);
  noteOn(61, 11);
  // 2 + 1,030 notes into 1,024 slots drops 8, which is what gives the reopen below a dropped count
  // to clear.
  for (int i = 0; i < 1030; ++i) noteOn(62, 12);
  ASSERT_GT(hm_dropped(), 0u);
  hm_close();
  EXPECT_EQ(hm_is_open(), 0);
  EXPECT_EQ(devices.closes, 1);
  // close does not empty the queue, so the first note is still there to poll.
  EXPECT_EQ(hm_poll(), static_cast<long long>(entry(packEvent(EventKind::NoteOn, 0, 100, 60), 10)));

  // Reopening resets the queue: there is nothing to poll, and both the dropped count and the write
  // counter are back to 0. The stamp from the poll above stays.
  ASSERT_EQ(hm_open(1), 1);
  EXPECT_EQ(hm_poll(), 0);
  EXPECT_EQ(hm_dropped(), 0u);
  EXPECT_EQ(hm_flush(), 0u);
  EXPECT_EQ(hm_poll_time(), 10u) << "the last stamp survives a reopen";
}

TEST_F(MidiInputTest, OpenChoosesDeviceZeroForIndexesOutOfRange) {
  // -5 and 99 are outside the range, and so is 2, because only indexes 0 and 1 exist.
  for (int index : {-5, 99, 2}) {
    SCOPED_TRACE(index);
    devices.openedIndexes.clear();
    ASSERT_EQ(hm_open(index), 1);
    EXPECT_EQ(devices.openedIndexes, std::vector<std::uint32_t>{0});
    EXPECT_EQ(hm_last_error(), 0);
    hm_close();
  }
}

TEST_F(MidiInputTest, SecondOpenKeepsTheFirstDevice) {
  ASSERT_EQ(hm_open(1), 1);
  // The device is already started, so open returns 1 without opening index 0.
  EXPECT_EQ(hm_open(0), 1);
  EXPECT_EQ(devices.openedIndexes, std::vector<std::uint32_t>{1});
  devices.names[1] = std::string("Keys B");
  EXPECT_EQ(hm_still_there(), 1);
}

TEST_F(MidiInputTest, FailedOpenOrStartReportsTheCodeAndLeavesItClosed) {
  struct Case {
    const char* name;
    std::uint32_t openResult;
    std::uint32_t startResult;
    int expectedError;
    int expectedCloses;
  } cases[] = {
      {"open fails", 4 /* MMSYSERR_ALLOCATED */, kMmSuccess, 4, 0},
      {"start fails", kMmSuccess, 5 /* MMSYSERR_INVALHANDLE */, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices.openResult = c.openResult;
    devices.startResult = c.startResult;
    devices.closes = 0;
    // open resets the queue before calling the device, so this note is gone even when the open
    // then fails.
    noteOn(60, 1);  // left over: a failed open still empties the queue
    EXPECT_EQ(hm_open(0), 0);
    EXPECT_EQ(hm_last_error(), c.expectedError);
    EXPECT_EQ(hm_is_open(), 0);
    // A failed start closes the device it opened, but a failed open never reaches close.
    EXPECT_EQ(devices.closes, c.expectedCloses);
    EXPECT_EQ(devices.deviceOpen, false);
    EXPECT_EQ(hm_poll(), 0);
    EXPECT_EQ(hm_still_there(), 0);
  }
}

TEST_F(MidiInputTest, NoDevicesFailsWithLastErrorOne) {
  // With a count of 0, open stops before the device call and reports the library's own code 1.
  devices.names.clear();
  EXPECT_EQ(hm_device_count(), 0);
  EXPECT_EQ(hm_open(0), 0);
  EXPECT_EQ(hm_last_error(), 1);
  EXPECT_EQ(hm_still_there(), 0);
  EXPECT_TRUE(devices.openedIndexes.empty());
}

TEST_F(MidiInputTest, StillThereFollowsTheNameAtTheOpenedIndex) {
  ASSERT_EQ(hm_open(1), 1);
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> names;
    int expected;
  } cases[] = {
      {"unchanged", {std::string("Keys A"), std::string("Keys B")}, 1},
      {"other keyboard at the same index", {std::string("Keys A"), std::string("Pads")}, 0},
      {"name no longer readable", {std::string("Keys A"), std::nullopt}, 0},
      {"unplugged, fewer devices", {std::string("Keys A")}, 0},
      {"plugged back in", {std::string("Keys A"), std::string("Keys B")}, 1},
  };
  // The cases run in order against the same opened device, so the last one shows that a name
  // reappearing at that index reads as present again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices.names = c.names;
    EXPECT_EQ(hm_still_there(), c.expected);
  }
  hm_close();
  // After close nothing is started, so the check gives 0 without reading any names.
  EXPECT_EQ(hm_still_there(), 0);
}

// Names are stored as their first 63 characters. The 80 'k' name and 63 'k' plus "x" both reduce
// to 63 'k', so they compare equal.
TEST_F(MidiInputTest, LongNamesAreKeptToSixtyThreeCharacters) {
  const std::string longName(80, 'k');
  devices.names = {longName};
  ASSERT_EQ(hm_open(0), 1);
  EXPECT_EQ(hm_still_there(), 1);
  devices.names = {std::string(63, 'k') + "x"};
  EXPECT_EQ(hm_still_there(), 1) << "only the first 63 characters are compared";
}

class DeviceListTest : public MidiInputTest {
 protected:
  // GetTempFileNameA creates a uniquely named file, which is deleted and replaced by a directory
  // of the same name, giving each test its own folder. The trailing backslash is needed because
  // listDevices appends the file name directly.
  void SetUp() override {
    MidiInputTest::SetUp();
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    char unique[MAX_PATH] = {};
    GetTempFileNameA(folder, "kb", 0, unique);
    DeleteFileA(unique);
    CreateDirectoryA(unique, nullptr);
    dir = std::string(unique) + "\\";
    devices.temp = dir;
  }
  void TearDown() override {
    DeleteFileA((dir + "qv_keybed_devices.txt").c_str());
    RemoveDirectoryA(dir.c_str());
    MidiInputTest::TearDown();
  }
  // The file is read in binary, so the LF bytes are compared exactly as written.
  std::string listed() {
    std::ifstream in(dir + "qv_keybed_devices.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir;
};

TEST_F(DeviceListTest, OneLineFeedEndedLinePerDevice) {
  // A line break inside a reported name would shift every later device by a line.
  devices.names = {std::string("Keys A"), std::string(""), std::string("Pads"), std::nullopt,
                   std::string("Two\nlines\r")};
  EXPECT_EQ(hm_list_devices(), 5);
  // The empty name becomes "device 1" and the missing one becomes "device 3". In "Two\nlines\r",
  // both breaks become spaces, which gives "Two lines ".
  EXPECT_EQ(listed(), "Keys A\ndevice 1\nPads\ndevice 3\nTwo lines \n");
}

TEST_F(DeviceListTest, ReplacesAnOlderListAndWritesEmptyForNoDevices) {
  devices.names = {std::string("Keys A")};
  ASSERT_EQ(hm_list_devices(), 1);
  devices.names.clear();
  EXPECT_EQ(hm_list_devices(), 0);
  // The file is opened for writing before the count is taken, so a count of 0 still leaves an
  // existing, empty file.
  EXPECT_EQ(GetFileAttributesA((dir + "qv_keybed_devices.txt").c_str()) != INVALID_FILE_ATTRIBUTES, true);
  EXPECT_EQ(listed(), "");
}

TEST_F(DeviceListTest, UnusableTempFolderWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> temp;
  } cases[] = {
      {"no temp folder", std::nullopt},
      {"missing folder", dir + "absent\\"},
      {"path beyond 1024 bytes", dir + std::string(1100, 'x') + "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices.temp = c.temp;
    EXPECT_EQ(hm_list_devices(), 0);
  }
}

// The platform's MIDI thread feeding the callback while the game's thread polls.
TEST_F(MidiInputTest, CallbackThreadAgainstPollingGame) {
  ASSERT_EQ(hm_open(0), 1);
  constexpr std::uint32_t kEvents = 500'000;
  // The thread waits while the queue is full, so nothing should be dropped. Checking then
  // delivering holds because this thread is the only producer.
  std::thread midiThread([] {
    for (std::uint32_t i = 0; i < kEvents;) {
      if (moduleQueue().queued() >= EventQueue::kCapacity) {
        std::this_thread::yield();
        continue;
      }
      // The controller is i % 128 and the value is (i / 128) % 128, with stamp i. For example, i =
      // 300 gives controller 44, value 2 and stamp 300.
      deliver(kMimData, 0xB0 | ((i % 128) << 8) | (((i / 128) % 128) << 16), i);
      ++i;
    }
  });
  std::uint32_t received = 0, firstWrong = kEvents;
  while (received < kEvents) {
    const long long event = hm_poll();
    if (event == 0) continue;
    const std::uint32_t i = received++;
    const auto expected = entry(packEvent(EventKind::ControlChange, 0, (i / 128) % 128, i % 128), i);
    // Only the first mismatch is kept, so the message names where the order first broke.
    if (firstWrong == kEvents && static_cast<std::uint64_t>(event) != expected) firstWrong = i;
  }
  midiThread.join();
  EXPECT_EQ(firstWrong, kEvents) << "first event lost, duplicated or reordered";
  EXPECT_EQ(hm_dropped(), 0u);
  EXPECT_EQ(hm_poll(), 0);
}

}  // namespace
}  // namespace keybed
