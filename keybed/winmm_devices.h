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

// One call into the MIDI driver, run on a thread of its own.
struct DriverCall {
  enum class Kind { open, start, stop, close, count, caps };
  Kind kind = Kind::open;
  UINT index = 0;
  HMIDIIN handle = nullptr;
  MMRESULT result = MMSYSERR_NOERROR;
  UINT devices = 0;          // count
  MIDIINCAPSA caps = {};     // caps
  // The thread's own reference to this library, given back as the thread ends, so that a
  // call outliving the game's FreeLibrary returns into mapped code.
  HMODULE library = nullptr;
};

// Each device call runs on a short-lived thread while the game's thread waits for it at
// most kDriverCallBoundMs (the library's first call, which may load the drivers,
// kDriverLoadBoundMs): a driver that hangs must not freeze the game. A call that outlives the
// bound finishes in the background; until it has, every device call answers
// kDeviceNotAnswering without touching the driver, and its outcome is taken by the next
// call after it. The device count and name reads are driver calls too. The threads run in
// mapped code however the game unloads: each holds its own reference to the library and
// gives it back as it ends (FreeLibraryAndExitThread).
class WinmmDevices final : public MidiDevices {
 public:
  // The late call's thread handle, when the library ends before a device call settled it
  // (on that thread itself, when its end gave back the last reference). Closing a handle
  // waits on nothing, so this is safe under the loader lock.
  ~WinmmDevices() override;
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
  // Runs `call` with the bound; its result, or kDeviceNotAnswering.
  std::uint32_t run(DriverCall call);
  // False while a call that outlived its bound still runs; otherwise settles its outcome.
  bool settleLateCall();
  // What a finished call leaves: the handle it opened or closed; its result.
  std::uint32_t takeOutcome(const DriverCall& call);

  HMIDIIN handle_ = nullptr;
  // Not owners with destructors: these statics' destructors would run under the loader
  // lock at process exit, where a FreeLibrary must not be called. Left held then on purpose.
  HMODULE libraryReference_ = nullptr;
  DriverCall lateCall_;
  HANDLE lateCallThread_ = nullptr;
  // The driver's code for an open that outlived its bound and then failed, whichever call
  // settled it: the start that would finish that open answers with it.
  std::uint32_t lateOpenFailure_ = kMmSuccess;
  // Once one call has answered, the drivers are loaded: later calls get the short bound.
  bool driverAnswered_ = false;
};

}  // namespace keybed
