// The module's main scenario (open, events, an unload by the game, a reload, close) with
// each device call failing at its Nth use, N = 1, 2, ... until the scenario runs clean.
// Each run checks that the platform never calls into a library the game has unloaded,
// that nothing queued is lost, that the library gives back its hold on itself, and that
// the failure reaches the game as hm_open's 0 with its code in hm_last_error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_queue.h"
#include "midi_input.h"
#include "scripted_devices.h"

namespace keybed {
namespace {

constexpr std::uint32_t kFailureCode = 0x44;  // any MMRESULT the platform might give

std::uint32_t noteOnMessage(std::uint32_t note) { return 0x90 | (note << 8) | (100 << 16); }

// What the scenario saw; compared against what the scripted failure should give.
struct Outcome {
  int opened = -1;
  std::uint32_t errorAfterOpen = 0;
  std::vector<std::uint32_t> polledNotes;
  int openAfterReload = -1;
  int openAfterClose = -1;
  std::uint32_t errorAfterClose = 0;
  int openAfterSecondClose = -1;
};

Outcome runScenario(ScriptedDevices& devices) {
  EventQueue queue;
  devices.callbackQueue = &queue;
  MidiInput input(devices, queue);
  Outcome outcome;
  outcome.opened = input.open(0);
  outcome.errorAfterOpen = input.lastError();
  devices.deliver(noteOnMessage(60), 1);
  devices.deliver(noteOnMessage(61), 2);

  // The game unloads the library without hm_close; the player presses a key.
  devices.gameHoldsLibrary = false;
  devices.deliver(noteOnMessage(62), 3);
  // The game loads it again: the same module state, since the library stayed mapped.
  devices.gameHoldsLibrary = true;
  outcome.openAfterReload = input.isOpen();
  while (const std::uint64_t event = input.poll()) outcome.polledNotes.push_back(event & 0x7F);

  input.close();
  outcome.openAfterClose = input.isOpen();
  outcome.errorAfterClose = input.lastError();
  input.close();
  outcome.openAfterSecondClose = input.isOpen();
  return outcome;
}

// A refusal, and a driver that did not answer within the device layer's bound (the call
// then goes on and takes effect later).
TEST(DeviceFaults, EachDeviceCallFailingAtItsNthUse) {
  const std::vector<std::uint32_t> allNotes = {60, 61, 62};
  for (const std::uint32_t code : {kFailureCode, kDeviceNotAnswering}) {
    for (const DeviceCall call : kDeviceCalls) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(deviceCallName(call)) + (code == kDeviceNotAnswering ? " does not answer" : " fails") +
                     " at use " + std::to_string(nth));
        ScriptedDevices devices;
        devices.names = {std::string("Keys")};
        devices.failingCall = call;
        devices.failNth = nth;
        devices.failureCode = code;
        const Outcome outcome = runScenario(devices);
        const bool failed = devices.uses[static_cast<int>(call)] >= nth;

        EXPECT_EQ(devices.callsIntoUnloadedLibrary, 0);
        EXPECT_FALSE(devices.deviceOpen) << "the device outlived the scenario";
        EXPECT_EQ(devices.libraryHolds, 0) << "the library's hold on itself was not given back";
        EXPECT_EQ(outcome.openAfterSecondClose, 0);

        const bool openRefused = failed && (call == DeviceCall::open || call == DeviceCall::start);
        EXPECT_EQ(outcome.opened, openRefused ? 0 : 1);
        EXPECT_EQ(outcome.errorAfterOpen, openRefused ? code : 0u);
        // An open or start that did not answer may yet open and start the device: it is
        // held until closed, and what it then receives is queued.
        const bool heldAfterRefusal = openRefused && code == kDeviceNotAnswering;
        const bool startedLate = heldAfterRefusal && call == DeviceCall::start;
        // Every note played while the device was open reaches the game, also those played
        // while the library was unloaded.
        EXPECT_EQ(outcome.polledNotes, openRefused && !startedLate ? std::vector<std::uint32_t>{} : allNotes);
        EXPECT_EQ(outcome.openAfterReload, !openRefused || heldAfterRefusal ? 1 : 0)
            << "a reload finds the device still open";

        const bool closeFailed = failed && call == DeviceCall::close;
        EXPECT_EQ(outcome.openAfterClose, closeFailed ? 1 : 0) << "a failed close leaves the device held";
        if (closeFailed) {
          EXPECT_EQ(outcome.errorAfterClose, code);
        }
        if (!failed) break;  // the scenario ran clean: no later use to fail
      }
    }
  }
}

// A close that failed is tried again by the next open before anything is reset, and a
// failed start whose close also fails leaves the device held until a close succeeds.
TEST(DeviceFaults, ADeviceWhoseCloseFailedIsClosedBeforeTheNextOpen) {
  struct Case {
    const char* name;
    std::uint32_t startResult;
    std::vector<int> closeFailures;  // uses of close (from 1) that fail
    int firstOpen;
    int secondOpen;
    std::uint32_t secondError;
  } cases[] = {
      {"close fails once, the open retries it", kMmSuccess, {1}, 1, 1, 0},
      {"close fails twice, the open is refused", kMmSuccess, {1, 2}, 1, 0, kFailureCode},
      {"start and then close fail", 5, {1}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevices devices;
    devices.names = {std::string("Keys")};
    devices.startResult = c.startResult;
    EventQueue queue;
    devices.callbackQueue = &queue;
    MidiInput input(devices, queue);

    devices.failingCall = DeviceCall::close;
    devices.failNth = c.closeFailures.front();
    devices.failureCode = kFailureCode;
    EXPECT_EQ(input.open(0), c.firstOpen);
    devices.startResult = kMmSuccess;
    if (c.firstOpen == 1) {
      devices.deliver(noteOnMessage(70), 1);
      input.close();
    }
    ASSERT_EQ(input.isOpen(), 1) << "a device whose close failed is still held";
    ASSERT_EQ(devices.libraryHolds, 1);
    if (c.closeFailures.size() > 1) devices.failNth = c.closeFailures[1];
    devices.deliver(noteOnMessage(71), 2);

    EXPECT_EQ(input.open(0), c.secondOpen);
    EXPECT_EQ(input.lastError(), c.secondError);
    EXPECT_EQ(devices.libraryHolds, devices.deviceOpen ? 1 : 0);
    if (c.secondOpen == 0) {
      // Refused: what the held device queued is still there to poll.
      EXPECT_NE(input.poll(), 0u);
      devices.failingCall.reset();
    }
    input.close();
    EXPECT_EQ(input.isOpen(), 0);
    EXPECT_EQ(devices.libraryHolds, 0);
    EXPECT_FALSE(devices.deviceOpen);
  }
}

// An open or start whose driver answered only after the bound is finished by the game's
// next hm_open: the device is kept and started, not closed and opened again, which a
// driver slower than the bound would never let succeed.
TEST(DeviceFaults, TheNextOpenFinishesAnOpenWhoseDriverDidNotAnswer) {
  for (const DeviceCall call : {DeviceCall::open, DeviceCall::start}) {
    SCOPED_TRACE(std::string(deviceCallName(call)) + " does not answer");
    ScriptedDevices devices;
    devices.names = {std::string("Keys")};
    devices.failingCall = call;
    devices.failNth = 1;
    devices.failureCode = kDeviceNotAnswering;
    EventQueue queue;
    devices.callbackQueue = &queue;
    MidiInput input(devices, queue);

    EXPECT_EQ(input.open(0), 0);
    EXPECT_EQ(input.lastError(), kDeviceNotAnswering);
    EXPECT_EQ(input.open(0), 1);
    EXPECT_EQ(input.lastError(), 0u);
    EXPECT_EQ(devices.uses[static_cast<int>(DeviceCall::open)], 1) << "the device was opened again";
    EXPECT_EQ(devices.closes, 0);
    EXPECT_EQ(input.stillThere(), 1);
    devices.deliver(noteOnMessage(64), 1);
    EXPECT_EQ(input.poll() & 0x7F, 64u);
    input.close();
    EXPECT_EQ(input.isOpen(), 0);
    EXPECT_EQ(devices.libraryHolds, 0);
    EXPECT_FALSE(devices.deviceOpen);
  }
}

}  // namespace
}  // namespace keybed
