#include "midi_input.h"

#include <cstdio>
#include <memory>

namespace keybed {

namespace {

constexpr std::size_t kDeviceNameChars = 64;
constexpr std::size_t kListPathBytes = 1024;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string deviceListLine(int index, const std::optional<std::string>& productName) {
  if (productName && !productName->empty()) {
    // The game reads line N as device N, so a line break inside a name becomes a space.
    std::string line = *productName;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return line + "\n";
  }
  return "device " + std::to_string(index) + "\n";
}

std::string MidiInput::storedName(const std::string& productName) {
  return productName.substr(0, kDeviceNameChars - 1);
}

int MidiInput::deviceCount() {
  const std::uint32_t count = devices_.count();
  // A driver that does not answer lists nothing rather than a count the game would loop to.
  if (count == kDeviceNotAnswering) {
    countUnanswered_ = true;
    return 0;
  }
  countUnanswered_ = false;
  return static_cast<int>(count);
}

int MidiInput::listDevices() {
  const auto folder = devices_.tempFolder();
  if (!folder) return 0;
  const std::string path = *folder + kDeviceListFileName;
  if (folder->empty() || path.size() >= kListPathBytes) return 0;
  File file(std::fopen(path.c_str(), "wb"));  // raw bytes: one LF per line, never CR LF
  if (!file) return 0;
  const int count = deviceCount();
  for (int index = 0; index < count; ++index) {
    const std::string line = deviceListLine(index, devices_.productName(static_cast<std::uint32_t>(index)));
    std::fwrite(line.data(), 1, line.size(), file.get());
  }
  return count;
}

int MidiInput::open(int index) {
  if (deviceHeld_) {
    if (started_) return 1;
    if (openUnanswered_) return startDevice();
    // A device whose close failed or whose driver has not answered: the callback may
    // still run, so neither the queue nor another device is touched until it is closed.
    if (!closeDevice()) return 0;
  }
  const int count = deviceCount();
  if (count < 1) {
    lastError_ = countUnanswered_ ? kDeviceNotAnswering : kLastErrorNoDevices;
    return 0;
  }
  if (index < 0 || index >= count) index = 0;
  const auto name = devices_.productName(static_cast<std::uint32_t>(index));
  deviceName_ = name ? storedName(*name) : std::string();

  // No callback can run yet, so the plain reset is safe; it empties what an earlier
  // device left, also when this open then fails.
  queue_.reset();

  devices_.holdLibrary();
  const std::uint32_t opened = devices_.open(static_cast<std::uint32_t>(index));
  if (opened != kMmSuccess && opened != kDeviceNotAnswering) {
    devices_.releaseLibrary();
    // Refused before the driver because a name read has not answered: nothing is open.
    lastError_ = opened == kDriverBusy ? kDeviceNotAnswering : opened;
    return 0;
  }
  deviceHeld_ = true;
  openedIndex_ = index;
  if (opened == kDeviceNotAnswering) {
    // The open goes on in the background and may yet succeed: the device is held until
    // a close ends it, or started by the next open.
    openUnanswered_ = true;
    lastError_ = opened;
    return 0;
  }
  return startDevice();
}

int MidiInput::startDevice() {
  const std::uint32_t result = devices_.start();
  openUnanswered_ = result == kDeviceNotAnswering;
  if (openUnanswered_) {
    lastError_ = result;
    return 0;
  }
  if (result != kMmSuccess) {
    closeDevice();
    lastError_ = result;  // the start's code, whatever the close gave
    return 0;
  }
  started_ = true;
  lastError_ = 0;
  return 1;
}

bool MidiInput::closeDevice() {
  // A failed stop leaves nothing to undo: the close is what ends the callbacks.
  devices_.stop();
  // Stopped, even if the close now fails: the game asked for it closed, so a later open
  // closes it and opens afresh rather than keeping it.
  started_ = false;
  openUnanswered_ = false;
  if (const std::uint32_t result = devices_.close(); result != kMmSuccess) {
    lastError_ = result;
    return false;
  }
  deviceHeld_ = false;
  openedIndex_ = -1;
  devices_.releaseLibrary();
  return true;
}

void MidiInput::close() {
  if (!deviceHeld_) return;
  closeDevice();
  // The queue stays: what was played before the close can still be polled.
}

std::uint64_t MidiInput::poll() {
  const std::uint64_t event = queue_.pop();
  if (event != 0) lastTime_ = static_cast<std::uint32_t>(event >> 32);
  return event;
}

int MidiInput::stillThere() {
  if (!started_ || openedIndex_ < 0) return 0;
  if (openedIndex_ >= deviceCount()) return 0;
  const auto name = devices_.productName(static_cast<std::uint32_t>(openedIndex_));
  if (!name) return 0;
  // A different keyboard plugged in at the same index reads as gone.
  return storedName(*name) == deviceName_ ? 1 : 0;
}

}  // namespace keybed
