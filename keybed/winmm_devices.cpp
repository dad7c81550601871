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

namespace {

// The longest the game's thread waits for the driver in one device call. A healthy
// driver answers in a few milliseconds.
constexpr DWORD kDriverCallBoundMs = 500;
// The first call of a loaded library waits longer: the first MIDI call of a process loads
// the drivers, which took 0.5 to 1.3 s under Wine here, and a keyboard that is there must
// not read as missing for it.
constexpr DWORD kDriverLoadBoundMs = 3000;

DWORD WINAPI runDriverCall(void* parameter) {
  DriverCall& call = *static_cast<DriverCall*>(parameter);
  switch (call.kind) {
    case DriverCall::Kind::open:
      call.result = midiInOpen(&call.handle, call.index, reinterpret_cast<DWORD_PTR>(&midiInputCallback), 0,
                               CALLBACK_FUNCTION);
      break;
    case DriverCall::Kind::start:
      call.result = midiInStart(call.handle);
      break;
    case DriverCall::Kind::stop: {
      const MMRESULT stopped = midiInStop(call.handle);
      const MMRESULT reset = midiInReset(call.handle);
      call.result = stopped != MMSYSERR_NOERROR ? stopped : reset;
      break;
    }
    case DriverCall::Kind::close:
      call.result = midiInClose(call.handle);
      break;
    case DriverCall::Kind::count:
      call.devices = midiInGetNumDevs();
      break;
    case DriverCall::Kind::caps:
      call.result = midiInGetDevCapsA(call.index, &call.caps, sizeof call.caps);
      break;
  }
  if (call.library) FreeLibraryAndExitThread(call.library, 0);
  return 0;
}

}  // namespace

WinmmDevices::~WinmmDevices() {
  if (lateCallThread_) CloseHandle(lateCallThread_);
}

std::uint32_t WinmmDevices::count() {
  const std::uint32_t result = run({DriverCall::Kind::count});
  if (result != MMSYSERR_NOERROR) return kDeviceNotAnswering;
  return lateCall_.devices;
}

std::optional<std::string> WinmmDevices::productName(std::uint32_t index) {
  if (run({DriverCall::Kind::caps, index}) != MMSYSERR_NOERROR) return std::nullopt;
  const MIDIINCAPSA& caps = lateCall_.caps;
  return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

std::uint32_t WinmmDevices::run(DriverCall call) {
  if (!settleLateCall()) return kDeviceNotAnswering;
  lateCall_ = call;
  // Taken here, inside the game's export, so the game's own reference still keeps the
  // library mapped while the thread is being started.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&runDriverCall),
                     &lateCall_.library);
  HANDLE thread = CreateThread(nullptr, 0, runDriverCall, &lateCall_, 0, nullptr);
  if (thread == nullptr) {
    if (lateCall_.library) FreeLibrary(lateCall_.library);
    return MMSYSERR_NOMEM;
  }
  if (WaitForSingleObject(thread, driverAnswered_ ? kDriverCallBoundMs : kDriverLoadBoundMs) != WAIT_OBJECT_0) {
    lateCallThread_ = thread;
    return kDeviceNotAnswering;
  }
  CloseHandle(thread);
  driverAnswered_ = true;
  return takeOutcome(lateCall_);
}

bool WinmmDevices::settleLateCall() {
  if (lateCallThread_ == nullptr) return true;
  if (WaitForSingleObject(lateCallThread_, 0) != WAIT_OBJECT_0) return false;
  CloseHandle(lateCallThread_);
  lateCallThread_ = nullptr;
  driverAnswered_ = true;
  takeOutcome(lateCall_);
  return true;
}

// A late outcome is taken as one in time: the library was told the call did not answer
// and still counts the device as held, so its next stop and close act on what the late
// call left.
std::uint32_t WinmmDevices::takeOutcome(const DriverCall& call) {
  if (call.result != MMSYSERR_NOERROR) {
    if (call.kind == DriverCall::Kind::open) lateOpenFailure_ = call.result;
    return call.result;
  }
  if (call.kind == DriverCall::Kind::open) {
    handle_ = call.handle;
  } else if (call.kind == DriverCall::Kind::close) {
    handle_ = nullptr;
  }
  return call.result;
}

std::uint32_t WinmmDevices::open(std::uint32_t index) {
  // Only a count or name read can be late here: a late device call leaves the device held.
  if (!settleLateCall()) return kDriverBusy;
  lateOpenFailure_ = kMmSuccess;
  return run({DriverCall::Kind::open, index});
}

std::uint32_t WinmmDevices::start() {
  // An open that outlived its bound may have failed since: nothing to start, and the
  // game hears the driver's reason.
  if (!settleLateCall()) return kDeviceNotAnswering;
  if (handle_ == nullptr) return lateOpenFailure_ != kMmSuccess ? lateOpenFailure_ : MMSYSERR_INVALHANDLE;
  return run({DriverCall::Kind::start, 0, handle_});
}

std::uint32_t WinmmDevices::stop() {
  // A close that outlived its bound may have closed the device since.
  if (!settleLateCall()) return kDeviceNotAnswering;
  if (handle_ == nullptr) return MMSYSERR_NOERROR;
  return run({DriverCall::Kind::stop, 0, handle_});
}

std::uint32_t WinmmDevices::close() {
  if (!settleLateCall()) return kDeviceNotAnswering;
  if (handle_ == nullptr) return MMSYSERR_NOERROR;
  return run({DriverCall::Kind::close, 0, handle_});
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
