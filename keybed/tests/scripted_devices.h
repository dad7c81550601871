#pragma once
// MIDI devices scripted by a test: names (nullopt = capabilities unreadable), the
// results the device calls give, and a platform MIDI thread the test drives. Records
// what the library asked of them, and whether the platform could ever have called into
// a library the game had unloaded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_queue.h"
#include "midi_devices.h"
#include "midi_message.h"

namespace keybed {

enum class DeviceCall { open, start, stop, close };
inline constexpr std::array<DeviceCall, 4> kDeviceCalls = {DeviceCall::open, DeviceCall::start, DeviceCall::stop,
                                                            DeviceCall::close};
inline const char* deviceCallName(DeviceCall call) {
  static constexpr const char* names[] = {"open", "start", "stop", "close"};
  return names[static_cast<int>(call)];
}

class ScriptedDevices final : public MidiDevices {
 public:
  std::vector<std::optional<std::string>> names;
  std::uint32_t openResult = kMmSuccess;
  std::uint32_t startResult = kMmSuccess;
  std::uint32_t closeResult = kMmSuccess;
  // The failNth-th use (from 1) of failingCall returns failureCode once.
  std::optional<DeviceCall> failingCall;
  int failNth = 0;
  std::uint32_t failureCode = 0;
  std::array<int, 4> uses = {};

  std::optional<std::string> temp;
  std::vector<std::uint32_t> openedIndexes;
  int closes = 0;
  bool deviceOpen = false;
  bool started = false;

  // The library's references to itself, and whether the game holds it loaded.
  int libraryHolds = 0;
  bool gameHoldsLibrary = true;
  // Calls the platform would have made into an unmapped library, or with a device the
  // library had stopped holding itself for.
  int callsIntoUnloadedLibrary = 0;
  // Where the callback puts events: the queue the module's callback fills.
  EventQueue* callbackQueue = nullptr;

  std::uint32_t count() override { return static_cast<std::uint32_t>(names.size()); }
  std::optional<std::string> productName(std::uint32_t index) override {
    return index < names.size() ? names[index] : std::nullopt;
  }
  // A scripted kDeviceNotAnswering takes effect all the same, as a driver call that
  // outlived the library's bound does once it ends (here: before the next call).
  std::uint32_t open(std::uint32_t index) override {
    openedIndexes.push_back(index);
    const Scripted scriptedResult = scripted(DeviceCall::open);
    if (scriptedResult.failed && !scriptedResult.late) return scriptedResult.code;
    // The platform refuses a device this process already holds open.
    std::uint32_t result = deviceOpen ? 4 /* MMSYSERR_ALLOCATED */ : openResult;
    if (result == kMmSuccess) deviceOpen = true;
    return scriptedResult.late ? scriptedResult.code : result;
  }
  std::uint32_t start() override {
    const Scripted scriptedResult = scripted(DeviceCall::start);
    if (scriptedResult.failed && !scriptedResult.late) return scriptedResult.code;
    std::uint32_t result = deviceOpen ? startResult : 5 /* MMSYSERR_INVALHANDLE */;
    if (result == kMmSuccess) started = true;
    return scriptedResult.late ? scriptedResult.code : result;
  }
  std::uint32_t stop() override {
    const Scripted scriptedResult = scripted(DeviceCall::stop);
    if (scriptedResult.failed && !scriptedResult.late) return scriptedResult.code;
    started = false;
    return scriptedResult.failed ? scriptedResult.code : kMmSuccess;
  }
  std::uint32_t close() override {
    ++closes;
    if (closedLate) {
      // What the device layer answers once a late close has ended: nothing left to close.
      closedLate = false;
      return kMmSuccess;
    }
    const Scripted scriptedResult = scripted(DeviceCall::close);
    if (scriptedResult.failed && !scriptedResult.late) return scriptedResult.code;
    std::uint32_t result = deviceOpen ? closeResult : 5 /* MMSYSERR_INVALHANDLE */;
    if (result == kMmSuccess) {
      deviceOpen = false;
      started = false;
      closedLate = scriptedResult.late;
    }
    return scriptedResult.late ? scriptedResult.code : result;
  }
  void holdLibrary() override { ++libraryHolds; }
  void releaseLibrary() override { --libraryHolds; }
  std::optional<std::string> tempFolder() override { return temp; }

  // The platform's MIDI thread delivering a short message to the open device's callback.
  void deliver(std::uint32_t shortMessage, std::uint32_t timeStamp) {
    if (!deviceOpen || !started) return;
    if (libraryHolds < 1 && !gameHoldsLibrary) {
      ++callsIntoUnloadedLibrary;
      return;
    }
    const std::uint32_t packed = packShortMessage(shortMessage);
    if (packed != 0 && callbackQueue) callbackQueue->push(packed, timeStamp);
  }

 private:
  struct Scripted {
    bool failed = false;
    bool late = false;
    std::uint32_t code = kMmSuccess;
  };
  Scripted scripted(DeviceCall call) {
    const int use = ++uses[static_cast<int>(call)];
    if (failingCall != call || use != failNth) return {};
    return {true, failureCode == kDeviceNotAnswering, failureCode};
  }
  bool closedLate = false;
};

}  // namespace keybed
