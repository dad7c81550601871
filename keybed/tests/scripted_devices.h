#pragma once
// MIDI devices scripted by a test: names (nullopt = capabilities unreadable), and the
// results that open and start give. Records what the library asked of them.

#include <optional>
#include <string>
#include <vector>

#include "midi_devices.h"

namespace keybed {

class ScriptedDevices final : public MidiDevices {
 public:
  std::vector<std::optional<std::string>> names;
  std::uint32_t openResult = kMmSuccess;
  std::uint32_t startResult = kMmSuccess;
  std::optional<std::string> temp;
  std::vector<std::uint32_t> openedIndexes;
  int closes = 0;
  bool deviceOpen = false;

  std::uint32_t count() override { return static_cast<std::uint32_t>(names.size()); }
  std::optional<std::string> productName(std::uint32_t index) override {
    return index < names.size() ? names[index] : std::nullopt;
  }
  std::uint32_t open(std::uint32_t index) override {
    openedIndexes.push_back(index);
    deviceOpen = openResult == kMmSuccess;
    return openResult;
  }
  std::uint32_t start() override { return startResult; }
  void close() override {
    ++closes;
    deviceOpen = false;
  }
  std::optional<std::string> tempFolder() override { return temp; }
};

}  // namespace keybed
