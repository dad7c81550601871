#include "winmm_devices.h"

#include <cstring>

#include "midi_message.h"
#include "module.h"

namespace keybed {

void CALLBACK midiInputCallback(HMIDIIN, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2) {
  if (message != kMimData) return;
  const std::uint32_t packed = packShortMessage(static_cast<std::uint32_t>(param1));
  if (packed == 0) return;
  moduleQueue().push(packed, static_cast<std::uint32_t>(param2));
}

std::uint32_t WinmmDevices::count() { return midiInGetNumDevs(); }

std::optional<std::string> WinmmDevices::productName(std::uint32_t index) {
  MIDIINCAPSA caps = {};
  if (midiInGetDevCapsA(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
  return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

std::uint32_t WinmmDevices::open(std::uint32_t index) {
  HMIDIIN handle = nullptr;
  const MMRESULT result = midiInOpen(&handle, index, reinterpret_cast<DWORD_PTR>(&midiInputCallback), 0,
                                     CALLBACK_FUNCTION);
  handle_ = result == MMSYSERR_NOERROR ? handle : nullptr;
  return result;
}

std::uint32_t WinmmDevices::start() { return midiInStart(handle_); }

std::uint32_t WinmmDevices::stop() {
  const MMRESULT stopped = midiInStop(handle_);
  const MMRESULT reset = midiInReset(handle_);
  return stopped != MMSYSERR_NOERROR ? stopped : reset;
}

std::uint32_t WinmmDevices::close() {
  const MMRESULT result = midiInClose(handle_);
  if (result == MMSYSERR_NOERROR) handle_ = nullptr;
  return result;
}

void WinmmDevices::holdLibrary() {
  if (libraryReference_) return;
  HMODULE self = nullptr;
  // Without it the device still opens: a game that closes before unloading never needs it.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&midiInputCallback),
                         &self))
    libraryReference_ = self;
}

// Called inside an export, while the game holds its own reference: this never unmaps the
// code it returns into. Left held at process exit on purpose.
void WinmmDevices::releaseLibrary() {
  HMODULE self = libraryReference_;
  libraryReference_ = nullptr;
  if (self) FreeLibrary(self);
}

std::optional<std::string> WinmmDevices::tempFolder() {
  char folder[MAX_PATH] = {};
  const DWORD length = GetTempPathA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return std::string(folder, length);
}

}  // namespace keybed
