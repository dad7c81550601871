#pragma once
// One MIDI input device at a time for the whole process, and the queue its callback
// fills. Everything here runs on the game's thread; only EventQueue::push runs on the
// platform's MIDI thread.

#include <cstdint>
#include <string>

#include "event_queue.h"
#include "midi_devices.h"

namespace keybed {

inline constexpr char kDeviceListFileName[] = "qv_keybed_devices.txt";
inline constexpr std::uint32_t kLastErrorNoDevices = 1;

// One line of the device list: the product name, or "device N" when it is missing.
std::string deviceListLine(int index, const std::optional<std::string>& productName);

class MidiInput {
 public:
  MidiInput(MidiDevices& devices, EventQueue& queue) : devices_(devices), queue_(queue) {}

  int deviceCount();
  int listDevices();
  int open(int index);
  void close();
  // 1 while the library holds a device: open, or one whose close failed or whose driver
  // has not answered (the next close or open tries again).
  int isOpen() const { return deviceHeld_ ? 1 : 0; }
  std::uint32_t lastError() const { return lastError_; }
  std::uint64_t poll();
  std::uint32_t pollTime() const { return lastTime_; }
  std::uint32_t flush() { return queue_.flush(); }
  std::uint32_t dropped() const { return queue_.dropped(); }
  int stillThere();

 private:
  // The name as stored at open: "%s" into 64 characters.
  static std::string storedName(const std::string& productName);
  // Stops and closes the held device; false (and the last error set) when the close
  // failed, the device then still held.
  bool closeDevice();
  // Starts the opened device; hm_open's result.
  int startDevice();

  MidiDevices& devices_;
  EventQueue& queue_;
  // From a device open that succeeded (or did not answer) until a successful close: the
  // platform may call the callback, and the library holds itself loaded.
  bool deviceHeld_ = false;
  bool started_ = false;
  // An open or start whose driver did not answer: the next open finishes it rather than
  // closing the device and opening it again, which a driver slower than the bound would
  // never let succeed.
  bool openUnanswered_ = false;
  // The last device count did not answer: a failed open says so rather than "no devices".
  bool countUnanswered_ = false;
  int openedIndex_ = -1;
  std::string deviceName_;
  std::uint32_t lastError_ = 0;
  std::uint32_t lastTime_ = 0;  // kept across opens and closes
};

}  // namespace keybed
