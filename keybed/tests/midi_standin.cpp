// Stand-in for WinMM's MIDI input functions, for a test build of qv_keybed that links
// this DLL in place of winmm.dll: Wine lists no MIDI input device here. One device at a
// time, with the platform's strictness where the library relies on it: a device this
// process holds open cannot be opened again, a closed handle is refused, and after a
// successful midiInClose the callback is never called again. The test plays the
// platform's MIDI thread through standin_midi_deliver, which calls the open device's
// callback from the caller's thread, as WinMM calls it from a thread of its own.

#define _WINMM_
#include <windows.h>
#include <mmsystem.h>

#include <cstring>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

// Any non-null value: the library only hands it back.
const HMIDIIN kHandle = reinterpret_cast<HMIDIIN>(static_cast<UINT_PTR>(0x4B42));

enum Call { kOpen, kStart, kStop, kClose, kCount, kCaps, kCalls };

struct Device {
  UINT count = 1;
  bool open = false;
  bool started = false;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  // The failNth-th use (from 1) of failingCall returns failureCode once.
  int failingCall = -1;
  int failNth = 0;
  MMRESULT failureCode = 0;
  // The stallNth-th use of stallingCall waits until the test releases it, as a driver
  // that hangs does; then it goes on as usual.
  int stallingCall = -1;
  int stallNth = 0;
  LONG uses[kCalls] = {};
};

Device device;
// Set: no stalled call waits. Calls come from the library's own threads.
HANDLE stallReleased = CreateEventW(nullptr, TRUE, TRUE, nullptr);
volatile LONG stalledCalls = 0;
// The thread that last entered a stall, so that a test can wait for it to end.
volatile DWORD stalledThread = 0;

bool scriptedFailure(Call call, MMRESULT* result) {
  const LONG use = InterlockedIncrement(&device.uses[call]);
  if (device.stallingCall == call && use == device.stallNth) {
    stalledThread = GetCurrentThreadId();
    InterlockedIncrement(&stalledCalls);
    WaitForSingleObject(stallReleased, INFINITE);
    InterlockedDecrement(&stalledCalls);
  }
  if (device.failingCall == call && use == device.failNth) {
    *result = device.failureCode;
    return true;
  }
  return false;
}

}  // namespace

// A count that "fails" lists no device: the platform's call has no error to give.
STANDIN_EXPORT UINT WINAPI midiInGetNumDevs() {
  MMRESULT result = MMSYSERR_NOERROR;
  if (scriptedFailure(kCount, &result)) return 0;
  return device.count;
}

STANDIN_EXPORT MMRESULT WINAPI midiInGetDevCapsA(UINT_PTR index, LPMIDIINCAPSA caps, UINT size) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (scriptedFailure(kCaps, &result)) return result;
  if (index >= device.count) return MMSYSERR_BADDEVICEID;
  if (caps == nullptr || size < sizeof(MIDIINCAPSA)) return MMSYSERR_INVALPARAM;
  std::memset(caps, 0, sizeof(MIDIINCAPSA));
  std::strcpy(caps->szPname, "Scripted Keys");
  return MMSYSERR_NOERROR;
}

STANDIN_EXPORT MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT index, DWORD_PTR callback, DWORD_PTR instance,
                                          DWORD flags) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (scriptedFailure(kOpen, &result)) return result;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (index >= device.count) return MMSYSERR_BADDEVICEID;
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_FUNCTION || callback == 0) return MMSYSERR_INVALFLAG;
  if (device.open) return MMSYSERR_ALLOCATED;
  device.open = true;
  device.callback = callback;
  device.instance = instance;
  *handle = kHandle;
  return MMSYSERR_NOERROR;
}

STANDIN_EXPORT MMRESULT WINAPI midiInStart(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (scriptedFailure(kStart, &result)) return result;
  if (handle != kHandle || !device.open) return MMSYSERR_INVALHANDLE;
  device.started = true;
  return MMSYSERR_NOERROR;
}

STANDIN_EXPORT MMRESULT WINAPI midiInStop(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (scriptedFailure(kStop, &result)) return result;
  if (handle != kHandle || !device.open) return MMSYSERR_INVALHANDLE;
  device.started = false;
  return MMSYSERR_NOERROR;
}

STANDIN_EXPORT MMRESULT WINAPI midiInReset(HMIDIIN handle) {
  if (handle != kHandle || !device.open) return MMSYSERR_INVALHANDLE;
  device.started = false;
  return MMSYSERR_NOERROR;
}

STANDIN_EXPORT MMRESULT WINAPI midiInClose(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (scriptedFailure(kClose, &result)) return result;
  if (handle != kHandle || !device.open) return MMSYSERR_INVALHANDLE;
  device.open = false;
  device.started = false;
  device.callback = 0;
  device.instance = 0;
  return MMSYSERR_NOERROR;
}

// The library's CreateThread in the test build (keybed/tests/scripted_threads.cpp): the
// system's, except at the scripted use, where no thread can be started.
volatile LONG threadUses = 0;
LONG threadFailNth = 0;

STANDIN_EXPORT HANDLE WINAPI standin_create_thread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                                                   LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                                   LPDWORD id) {
  if (InterlockedIncrement(&threadUses) == threadFailNth) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return CreateThread(attributes, stack, start, parameter, flags, id);
}

// --- Control, for the test --------------------------------------------------------------

// Number of devices listed (1 at load); forgets any scripted failure and use counts.
// A device left open stays open: resetting the script does not close it.
STANDIN_EXPORT void standin_midi_reset(UINT count) {
  device.count = count;
  device.failingCall = -1;
  device.stallingCall = -1;
  for (LONG& uses : device.uses) uses = 0;
  stalledThread = 0;
  threadUses = 0;
  threadFailNth = 0;
}

// The library's thread start `nth` (from 1, counted since the last reset) fails.
STANDIN_EXPORT void standin_thread_fail(int nth) { threadFailNth = nth; }

// How many threads the library asked for since the last reset.
STANDIN_EXPORT int standin_thread_uses() { return threadUses; }

// The use `nth` (from 1, counted since the last reset) of call 0 open, 1 start, 2 stop,
// 3 close, 4 device count (then 0 devices), 5 capabilities returns `code`.
STANDIN_EXPORT void standin_midi_fail(int call, int nth, UINT code) {
  device.failingCall = call;
  device.failNth = nth;
  device.failureCode = code;
}

// The use `nth` of call 0..5 waits, from its start, until standin_midi_release.
STANDIN_EXPORT void standin_midi_stall(int call, int nth) {
  ResetEvent(stallReleased);
  device.stallingCall = call;
  device.stallNth = nth;
}

// Lets a stalled call, and any later one, go on.
STANDIN_EXPORT void standin_midi_release() { SetEvent(stallReleased); }

// How many calls wait in a stall now.
STANDIN_EXPORT int standin_midi_stalled() { return stalledCalls; }

// The id of the thread that last entered a stall; 0 when none has.
STANDIN_EXPORT DWORD standin_midi_stalled_thread() { return stalledThread; }

// How many times call 0..5 was made since the last reset.
STANDIN_EXPORT int standin_midi_uses(int call) { return call >= 0 && call < kCalls ? device.uses[call] : -1; }

// 1 while a device is open (opened and not yet closed), 2 when it is also started.
STANDIN_EXPORT int standin_midi_state() { return device.open ? (device.started ? 2 : 1) : 0; }

// The platform delivering a short message: calls the open, started device's callback
// with MIM_DATA, as WinMM's MIDI thread does. 1 when a callback was called.
STANDIN_EXPORT int standin_midi_deliver(DWORD shortMessage, DWORD timeStamp) {
  if (!device.open || !device.started || device.callback == 0) return 0;
  reinterpret_cast<DRVCALLBACK*>(device.callback)(reinterpret_cast<HDRVR>(kHandle), MIM_DATA, device.instance,
                                                  shortMessage, timeStamp);
  return 1;
}
