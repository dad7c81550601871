#pragma once
// MIDI input through the Windows multimedia functions.

#include <windows.h>
// After windows.h: the lean build leaves the multimedia declarations out.
#include <mmsystem.h>

#include "midi_devices.h"

namespace keybed {

// The device callback. Runs on the platform's MIDI thread: it only packs the short
// message and pushes it into the module's queue.
void CALLBACK midiInputCallback(HMIDIIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                DWORD_PTR param2);

class WinmmDevices final : public MidiDevices {
 public:
  std::uint32_t count() override;
  std::optional<std::string> productName(std::uint32_t index) override;
  std::uint32_t open(std::uint32_t index) override;
  std::uint32_t start() override;
  std::uint32_t stop() override;
  std::uint32_t close() override;
  void holdLibrary() override;
  void releaseLibrary() override;
  std::optional<std::string> tempFolder() override;

 private:
  HMIDIIN handle_ = nullptr;
  HMODULE libraryReference_ = nullptr;
};

}  // namespace keybed
