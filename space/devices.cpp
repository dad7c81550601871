// The audio context, the list of playback devices and the output device, whose callback
// runs the mixer. The device's open, start and stop run on a thread of ours that the game's thread
// waits on for at most kDeviceAnswerMs: a driver that never answers holds that thread and
// the device, never the game; the thread closes the device once the driver returns.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine_state.h"
#include "seams.h"
#include "threads.h"

namespace space {

namespace {

constexpr const char* kDeviceNameFile = "qv_space_devicename.tmp";
// The back-end's open, start and stop run in this thread (WASAPI's COM calls among them).
constexpr size_t kDeviceCallStackBytes = 256 * 1024;

NthUseFault deviceFaults[3];
// Device calls the game's thread stopped waiting for that have not returned yet.
std::atomic<int> unansweredCalls{0};
std::atomic<uint64_t> mixingCallbacks{0};

void dataCallback(ma_device* device, void* output, const void*, ma_uint32 frames) {
  if (frames == 0) return;
  state.delivering.fetch_add(1, std::memory_order_seq_cst);
  // A device left to stop on its own plays the silence the back-end cleared the buffer to.
  if (state.liveDevice.load(std::memory_order_seq_cst) == device) {
    state.mixer.deliver(static_cast<float*>(output), frames);
    mixingCallbacks.fetch_add(1, std::memory_order_relaxed);
  }
  state.delivering.fetch_sub(1, std::memory_order_release);
}

// From here no callback of any device runs the mixer. A callback never waits, so this takes
// at most one block's mixing; the bound is for safety only.
void retireCallbacks() {
  state.liveDevice.store(nullptr, std::memory_order_seq_cst);
  const ULONGLONG deadline = GetTickCount64() + kDeviceAnswerMs;
  while (state.delivering.load(std::memory_order_acquire) != 0 && GetTickCount64() < deadline) Sleep(1);
}

// The back-end's COM objects are called from the device-call thread too: it joins the
// process's multithreaded apartment, as the back-end's own device thread does. Through the
// context's own binding of ole32, which it loaded from System32 (the caller keeps the
// context until the apartment is left).
class ComApartment {
 public:
  ComApartment(bool realDevice, const SharedContext* shared) {
    if (!realDevice || !shared) return;
    const ma_context& context = shared->context;
    using Initialize = HRESULT(WINAPI*)(void*, DWORD);
    auto initialize = reinterpret_cast<Initialize>(reinterpret_cast<void*>(context.win32.CoInitializeEx));
    uninitialize_ = reinterpret_cast<Uninitialize>(reinterpret_cast<void*>(context.win32.CoUninitialize));
    joined_ = initialize && uninitialize_ && SUCCEEDED(initialize(nullptr, COINIT_MULTITHREADED));
  }
  ~ComApartment() {
    if (joined_) uninitialize_();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  using Uninitialize = void(WINAPI*)();
  Uninitialize uninitialize_ = nullptr;
  bool joined_ = false;
};

bool startNow(OpenDevice& device) {
  if (!deviceFaults[static_cast<int>(DeviceCall::start)].survives()) return false;
  if (device.mode != DeviceMode::real) return device.mode != DeviceMode::offlineFailStart;
  return ma_device_start(&device.device) == MA_SUCCESS;
}

// Stops and closes the device and gives its context back.
void closeNow(OpenDevice* device) {
  bool stopped = deviceFaults[static_cast<int>(DeviceCall::stop)].survives();
  if (device->mode == DeviceMode::real) {
    if (stopped) stopped = ma_device_stop(&device->device) == MA_SUCCESS;
    ma_device_uninit(&device->device);  // stops a device that is still running
  }
  if (!stopped) logLine("FAIL ma_device_stop");
  releaseContext(device->context);
  delete device;
}

struct PendingCall {
  enum Stage { running, answered, abandoned };
  DeviceCall kind;
  OpenDevice* device;
  bool started = false;  // the open or start succeeded
  // The device to open, copied: the list it came from changes with the next enumeration.
  ma_device_id id{};
  bool defaultDevice = true;
  std::atomic<int> stage{running};
};

// Opens the device in its context. Off the game's thread: the back-end's open asks COM for
// the device's name through a join and leave of the multithreaded apartment that, on a game's
// thread in a single-threaded apartment, only leaves, and so takes the game's apartment down.
bool openNow(PendingCall& call) {
  if (!deviceFaults[static_cast<int>(DeviceCall::open)].survives()) return false;
  if (call.device->mode != DeviceMode::real) return true;
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.format = ma_format_f32;
  config.playback.channels = 2;
  config.sampleRate = kSampleRate;
  config.periodSizeInFrames = kBlockFrames;
  config.dataCallback = dataCallback;
  config.pUserData = nullptr;
  config.playback.pDeviceID = call.defaultDevice ? nullptr : &call.id;
  return ma_device_init(&call.device->context->context, &config, &call.device->device) == MA_SUCCESS;
}

// A device that never opened: only its context reference to give back.
void discardUnopened(OpenDevice* device) {
  releaseContext(device->context);
  delete device;
}

DWORD runCall(void* argument) {
  auto* call = static_cast<PendingCall*>(argument);
  // Once the call is answered the game's thread may close the device and the context with
  // it: this thread keeps the context for as long as it is in COM.
  SharedContext* context = call->device->context;
  if (context) context->references.fetch_add(1);
  bool abandoned = false;
  {
    ComApartment apartment(call->device->mode == DeviceMode::real, context);
    if (call->kind == DeviceCall::open)
      call->started = openNow(*call);
    else if (call->kind == DeviceCall::start)
      call->started = startNow(*call->device);
    else
      closeNow(call->device);
    int expected = PendingCall::running;
    if (!call->stage.compare_exchange_strong(expected, PendingCall::answered)) {
      // The game's thread went on without the answer: the device is no longer its own.
      abandoned = true;
      if (call->kind == DeviceCall::start || (call->kind == DeviceCall::open && call->started))
        closeNow(call->device);
      else if (call->kind == DeviceCall::open)
        discardUnopened(call->device);
    }
  }
  releaseContext(context);
  if (abandoned) {
    delete call;
    unansweredCalls.fetch_sub(1);
  }
  return 0;
}

// Runs the call on a thread of ours and waits at most kDeviceAnswerMs for it. True when it
// answered (the call is the caller's again); false when the game's thread goes on without
// it, and the thread, once the driver returns, closes the device and frees the call.
bool awaitCall(PendingCall* call, const char* name) {
  qv::UniqueHandle thread = startThread(runCall, call, kDeviceCallStackBytes);
  if (!thread) {
    runCall(call);  // no thread to spare: the call runs here, unbounded
    return true;
  }
  if (WaitForSingleObject(thread.get(), kDeviceAnswerMs) == WAIT_OBJECT_0) return true;
  unansweredCalls.fetch_add(1);
  int expected = PendingCall::running;
  if (!call->stage.compare_exchange_strong(expected, PendingCall::abandoned)) {
    unansweredCalls.fetch_sub(1);  // it answered just now
    return true;
  }
  logFormat(256, "audio device did not answer %s within %u ms; it is closed once it does", name, kDeviceAnswerMs);
  return false;
}

}  // namespace

// The back-end's own threads call COM without joining an apartment, which works only while
// some thread of the process is in the multithreaded apartment. A game's thread in a
// single-threaded apartment (a game using COM for its window or its speech) is not, and ma_context_init
// cannot join it there: no device would open. So the context holds the apartment open itself.
void keepMultithreadedApartment(SharedContext& context) {
  auto ole32 = static_cast<HMODULE>(context.context.win32.hOle32DLL);
  if (!ole32) return;
  using Increment = HRESULT(WINAPI*)(void** cookie);
  using Decrement = HRESULT(WINAPI*)(void* cookie);
  auto increment = reinterpret_cast<Increment>(reinterpret_cast<void*>(GetProcAddress(ole32, "CoIncrementMTAUsage")));
  auto decrement = reinterpret_cast<Decrement>(reinterpret_cast<void*>(GetProcAddress(ole32, "CoDecrementMTAUsage")));
  if (increment && decrement && SUCCEEDED(increment(&context.mtaUsage))) context.decrementMtaUsage = decrement;
}

void releaseContext(SharedContext* context) {
  if (!context || context->references.fetch_sub(1) != 1) return;
  // Its devices are closed: the back-end makes no more COM calls (ole32 is still loaded).
  if (context->decrementMtaUsage) context->decrementMtaUsage(context->mtaUsage);
  ma_context_uninit(&context->context);
  delete context;
}

void releaseContextOnGameThread(SharedContext* context) {
  if (!context) return;
  // ma_context_init joined the game's thread to COM's multithreaded apartment, and closing
  // the context leaves it on whichever thread closes it: a device still stopping on a thread
  // of ours would close it there, leaving the game's thread in the apartment for good (a
  // single-threaded apartment it then asks for is refused). So the game's thread leaves here,
  // and the close, wherever it runs, no longer does.
  auto& win32 = context->context.win32;
  if (win32.CoInitializeResult == S_OK && win32.CoUninitialize) {
    win32.CoInitializeResult = S_FALSE;
    using Uninitialize = void(WINAPI*)();
    reinterpret_cast<Uninitialize>(reinterpret_cast<void*>(win32.CoUninitialize))();
  }
  releaseContext(context);
}

void enumerateDevices() {
  state.deviceList = nullptr;
  state.deviceCount = 0;
  ma_device_info* list = nullptr;
  ma_uint32 count = 0;
  if (state.context && ma_context_get_devices(&state.context->context, &list, &count, nullptr, nullptr) == MA_SUCCESS) {
    state.deviceList = list;
    state.deviceCount = count;
  }
}

bool openDevice(const ma_device_id* id) {
  if (!state.context || state.deviceMode == DeviceMode::offlineFailOpen) return false;
  // Short of memory: the start fails as a device that does not open would, with its line.
  std::unique_ptr<OpenDevice> device(new (std::nothrow) OpenDevice());
  if (!device) return false;
  device->mode = state.deviceMode;
  device->context = state.context;
  state.context->references.fetch_add(1);
  auto* call = new (std::nothrow) PendingCall{DeviceCall::open, device.get()};
  if (!call) {
    discardUnopened(device.release());
    return false;
  }
  if (id) {
    call->id = *id;
    call->defaultDevice = false;
  }
  // An open that does not answer is the call's thread's to close or discard from here.
  OpenDevice* opening = device.release();
  if (!awaitCall(call, "ma_device_init")) return false;
  const bool opened = call->started;
  delete call;
  if (!opened) {
    discardUnopened(opening);
    return false;
  }
  if (opening->mode == DeviceMode::real) holdModule();
  state.device = opening;
  return true;
}

bool startDevice() {
  OpenDevice* device = state.device;
  if (!device) return false;
  auto* call = new (std::nothrow) PendingCall{DeviceCall::start, device};
  if (!call) return false;
  if (device->mode == DeviceMode::real) state.liveDevice.store(&device->device, std::memory_order_seq_cst);
  if (!awaitCall(call, "ma_device_start")) {
    retireCallbacks();
    state.device = nullptr;  // the call's thread closes it
    return false;
  }
  const bool started = call->started;
  delete call;
  return started;
}

void closeDevice() {
  OpenDevice* device = state.device;
  if (!device) return;
  state.device = nullptr;
  retireCallbacks();
  auto* call = new (std::nothrow) PendingCall{DeviceCall::stop, device};
  if (!call) {
    closeNow(device);
    return;
  }
  if (awaitCall(call, "ma_device_stop")) delete call;
}

int deviceCount() {
  if (!state.contextReady) return 0;
  enumerateDevices();
  return static_cast<int>(state.deviceCount);
}

int deviceName(int index) {
  if (!state.contextReady || index < 0 || static_cast<ma_uint32>(index) >= state.deviceCount) return 0;
  FILE* file = std::fopen(kDeviceNameFile, "wb");
  if (file) {
    const char* name = state.deviceList[index].name;
    std::fwrite(name, 1, std::strlen(name), file);
    std::fclose(file);
  }
  return 1;
}

int setDevice(int index) {
  if (!state.contextReady || index < 0 || static_cast<ma_uint32>(index) >= state.deviceCount) return 0;
  closeDevice();
  if (!openDevice(&state.deviceList[index].id)) return 0;
  if (!startDevice()) {
    closeDevice();
    return 0;
  }
  return 1;
}

void useDeviceModeForTesting(DeviceMode mode) { state.deviceMode = mode; }

void renderForTesting(float* interleaved, uint32_t frames) {
  if (frames == 0) return;
  state.mixer.deliver(interleaved, frames);
}

bool deviceOpenForTesting() { return state.device != nullptr; }

void deviceFaultForTesting(DeviceCall call, uint64_t nth, uint32_t stallMs, bool andAfter) {
  deviceFaults[static_cast<int>(call)].arm(nth, stallMs, andAfter);
}
uint64_t deviceCallsForTesting(DeviceCall call) { return deviceFaults[static_cast<int>(call)].uses(); }
int deviceCallsAwaitedForTesting() { return unansweredCalls.load(); }
uint64_t mixingCallbacksForTesting() { return mixingCallbacks.load(); }

}  // namespace space
