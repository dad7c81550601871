#pragma once
// The MIDI input devices as the library sees them. The real implementation calls the
// multimedia MIDI functions; tests put a scripted set of devices in its place.

#include <cstdint>
#include <optional>
#include <string>

namespace keybed {

// MMRESULT values the library relies on.
inline constexpr std::uint32_t kMmSuccess = 0;
// Not an MMRESULT: the device's driver did not answer within the library's bound (-1 as
// the game reads it). The call goes on in the background.
inline constexpr std::uint32_t kDeviceNotAnswering = 0xFFFFFFFFu;
// Not an MMRESULT: an open refused without reaching the driver, because an earlier call
// (a count or a name read) has not answered yet. Nothing was opened.
inline constexpr std::uint32_t kDriverBusy = 0xFFFFFFFEu;

class MidiDevices {
 public:
  virtual ~MidiDevices() = default;

  // The number of devices, or kDeviceNotAnswering when the driver did not answer in time.
  virtual std::uint32_t count() = 0;
  // The product name as the platform reports it (ANSI code page); nullopt when the
  // capabilities cannot be read or the driver did not answer in time.
  virtual std::optional<std::string> productName(std::uint32_t index) = 0;
  // The device calls return an MMRESULT, or kDeviceNotAnswering when the driver did not
  // answer in time; until that call has ended, every device call gives the same.
  // Opens the device with the module's input callback. From a
  // successful open until a successful close the platform's MIDI thread may call the
  // callback, which lives in this library's code.
  // kDriverBusy when it could not reach the driver at all.
  virtual std::uint32_t open(std::uint32_t index) = 0;
  virtual std::uint32_t start() = 0;
  // Stops input and gives back pending buffers (stop, then reset); the first failure.
  virtual std::uint32_t stop() = 0;
  // Closes the open device; until it succeeds the device stays open.
  virtual std::uint32_t close() = 0;
  // A reference to this library, so that a game that unloads it while a device is open
  // leaves the callback's code mapped. Taken and given back on the game's thread inside
  // an export, never while the loader lock is held.
  virtual void holdLibrary() = 0;
  virtual void releaseLibrary() = 0;
  // The user's temporary folder with its trailing separator; nullopt on failure.
  virtual std::optional<std::string> tempFolder() = 0;
};

}  // namespace keybed
