#pragma once
// The MIDI input devices as the library sees them. The real implementation calls the
// multimedia MIDI functions; tests put a scripted set of devices in its place.

#include <cstdint>
#include <optional>
#include <string>

namespace keybed {

// MMRESULT values the library relies on.
inline constexpr std::uint32_t kMmSuccess = 0;

class MidiDevices {
 public:
  virtual ~MidiDevices() = default;

  virtual std::uint32_t count() = 0;
  // The product name as the platform reports it (ANSI code page); nullopt when the
  // capabilities cannot be read.
  virtual std::optional<std::string> productName(std::uint32_t index) = 0;
  // Opens the device with the module's input callback; returns an MMRESULT.
  virtual std::uint32_t open(std::uint32_t index) = 0;
  virtual std::uint32_t start() = 0;
  // Stops, resets and closes the open device.
  virtual void close() = 0;
  // The user's temporary folder with its trailing separator; nullopt on failure.
  virtual std::optional<std::string> tempFolder() = 0;
};

}  // namespace keybed
