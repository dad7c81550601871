// The shipped capture: process loopback of the game's process tree (game mode) or
// loopback of the default playback device (everything mode).

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <atomic>
#include <memory>
#include <new>

#include "activation_done.h"
#include "capture_open.h"

namespace taper {

namespace {

// REFERENCE_TIME counts 100-ns units, so 2,000,000 of them is the buffer length asked of both
// Initialize calls below.
constexpr REFERENCE_TIME kDeviceBufferDuration = 2'000'000;  // 200 ms
// How long openGameCapture waits for ActivateCompleted to set the event. Past this, game mode is
// reported unavailable instead of blocking the recorder.
constexpr DWORD kActivationWaitMs = 10'000;

// MinGW lacks audioclientactivationparams.h; these mirror its layout (12 bytes).
enum class ActivationType : DWORD { Default = 0, ProcessLoopback = 1 };
enum class ProcessLoopbackMode : DWORD { IncludeTargetProcessTree = 0, ExcludeTargetProcessTree = 1 };
struct ActivationParams {
  ActivationType activationType;
  DWORD targetProcessId;
  ProcessLoopbackMode loopbackMode;
};
// The platform reads the blob as these three DWORDs in this order. Padding or reordering would
// hand it a different target or mode.
static_assert(sizeof(ActivationParams) == 12);

using ActivateAudioInterfaceAsyncFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                                        IActivateAudioInterfaceCompletionHandler*,
                                                        IActivateAudioInterfaceAsyncOperation**);

// ActivateAudioInterfaceAsync is looked up by name at run time: its ordinal differs
// between systems, and a Windows without it must still start the program so that the
// player hears the game-mode message and can choose everything mode. Only System32's copy
// will do: the game's folder, where this program lives, may be writable by anyone.
ActivateAudioInterfaceAsyncFn activateFunction() {
  // Static, so the library is loaded once per process and never freed. A failed load stays null,
  // and every later call returns null as well.
  static HMODULE mmdevapi = LoadLibraryExW(L"mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!mmdevapi) return nullptr;
  return reinterpret_cast<ActivateAudioInterfaceAsyncFn>(
      reinterpret_cast<void*>(GetProcAddress(mmdevapi, "ActivateAudioInterfaceAsync")));
}

const Failure* openGameCapture(DWORD parentId, OpenedCapture& capture) {
  if (parentId == 0) return &kGameNotFound;
  const ActivateAudioInterfaceAsyncFn activate = activateFunction();
  if (!activate) return &kGameOnlyUnavailable;

  // IncludeTargetProcessTree makes the stream take the game (parentId) together with the processes
  // it started.
  ActivationParams params{ActivationType::ProcessLoopback, parentId, ProcessLoopbackMode::IncludeTargetProcessTree};
  // The variant points at params on this stack frame, so it is valid only while this function
  // runs.
  PROPVARIANT activationVariant{};
  activationVariant.vt = VT_BLOB;
  activationVariant.blob.cbSize = sizeof params;
  activationVariant.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

  // The one reference from create is adopted here. Null means the handler's event or marshaler
  // could not be made.
  qv::ComPtr<ActivationDone> handler(ActivationDone::create());
  if (!handler) return &kGameOnlyUnavailable;
  qv::ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  if (FAILED(activate(L"VAD\\Process_Loopback", __uuidof(IAudioClient), &activationVariant, handler.get(),
                      operation.put())))
    return &kGameOnlyUnavailable;
  // A timeout and a failed wait both mean game mode is unavailable. The result and client are read
  // only after the event, because the handler stores them before setting it.
  if (WaitForSingleObject(handler->doneEvent(), kActivationWaitMs) != WAIT_OBJECT_0) return &kGameOnlyUnavailable;
  if (FAILED(handler->result())) return &kGameOnlyUnavailable;
  // The client moves out of the handler. A null client paired with a success result still fails on
  // the next line.
  capture.client = handler->takeClient();
  if (!capture.client) return &kGameOnlyUnavailable;

  // Process loopback offers no mix format to query, so a fixed PCM format is named. Frames are 2
  // channels × 2 bytes = 4 bytes, and 48000 × 4 = 192000 bytes a second.
  WAVEFORMATEX& format = capture.fixedFormat;
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 192000;
  format.cbSize = 0;
  if (FAILED(capture.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                        AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                        kDeviceBufferDuration, 0, &format, nullptr))) {
    // The client is reset so the caller never holds one that failed Initialize.
    capture.client.reset();
    return &kGameOnlyUnavailable;
  }
  // This tells the caller to supply an event for the client. The everything stream below is left
  // with eventDriven false.
  capture.eventDriven = true;
  return nullptr;
}

// Tells the recorder when the default playback device changes. The platform calls it on
// threads of its own, so it only raises an atomic flag.
class DefaultDeviceNotifier final : public IMMNotificationClient {
 public:
  explicit DefaultDeviceNotifier(std::shared_ptr<std::atomic<bool>> changed) : changed_(std::move(changed)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is interlocked because platform threads may AddRef and Release while the main thread
  // holds its own reference.
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    // Only the default render device for the console role counts, which is the pair
    // GetDefaultAudioEndpoint uses below. Other flows and roles are ignored.
    if (flow == eRender && role == eConsole) changed_->store(true);
    return S_OK;
  }
  STDMETHODIMP OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  STDMETHODIMP OnDeviceAdded(LPCWSTR) override { return S_OK; }
  STDMETHODIMP OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  STDMETHODIMP OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  ~DefaultDeviceNotifier() = default;
  // Starts at one, the creator's reference, which ComPtr adopts in watchDefaultDevice.
  LONG refs_ = 1;
  std::shared_ptr<std::atomic<bool>> changed_;
};

struct DefaultDeviceWatch {
  qv::ComPtr<IMMDeviceEnumerator> enumerator;
  qv::ComPtr<DefaultDeviceNotifier> notifier;
  // The registration ends in the destructor body, before the members release the enumerator and
  // notifier. This keeps the platform from being left holding a notifier that is about to go.
  ~DefaultDeviceWatch() { enumerator->UnregisterEndpointNotificationCallback(notifier.get()); }
};

// Without a watch the recording still runs; it only misses a change of default device.
void watchDefaultDevice(IMMDeviceEnumerator* enumerator, OpenedCapture& capture) {
  // The flag is shared between the notifier and capture.defaultChanged, so it outlives whichever
  // of them drops it first.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  qv::ComPtr<DefaultDeviceNotifier> notifier(new (std::nothrow) DefaultDeviceNotifier(changed));
  // On either failure the watch and flag stay null, and ComPtr releases the notifier's only
  // reference.
  if (!notifier || FAILED(enumerator->RegisterEndpointNotificationCallback(notifier.get()))) return;
  auto watch = std::make_shared<DefaultDeviceWatch>();
  // The enumerator is only borrowed. AddRef before reset gives the watch its own reference, which
  // it needs for unregistering later.
  enumerator->AddRef();
  watch->enumerator.reset(enumerator);
  watch->notifier = std::move(notifier);
  capture.watch = std::move(watch);
  capture.defaultChanged = std::move(changed);
}

const Failure* openEverythingCapture(OpenedCapture& capture) {
  qv::ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              enumerator.putVoid())))
    return &kEverythingFailed;
  qv::ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()))) return &kEverythingFailed;
  if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, capture.client.putVoid())))
    return &kEverythingFailed;
  // GetMixFormat allocates with the COM task allocator. OpenedCapture's destructor frees it with
  // CoTaskMemFree, even when Initialize fails next.
  if (FAILED(capture.client->GetMixFormat(&capture.mixFormat)) || !capture.mixFormat) return &kEverythingFailed;
  // The stream is initialized in the device's own mix format, and without EVENTCALLBACK, so
  // eventDriven stays false.
  if (FAILED(capture.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kDeviceBufferDuration,
                                        0, capture.mixFormat, nullptr)))
    return &kEverythingFailed;
  capture.eventDriven = false;
  // This runs only after Initialize has succeeded. A failed watch does not fail the opening.
  watchDefaultDevice(enumerator.get(), capture);
  return nullptr;
}

}  // namespace

const Failure* openCapture(bool gameMode, DWORD parentId, OpenedCapture& capture) {
  // parentId is used only in game mode.
  return gameMode ? openGameCapture(parentId, capture) : openEverythingCapture(capture);
}

}  // namespace taper
