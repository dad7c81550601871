// The test build's capture: an ordinary WASAPI capture of the default capture device,
// here the PulseAudio null sink's monitor, since Wine can capture neither a process tree
// nor a playback device in loopback. Game mode keeps the shipped program's shape (the
// game must be found; event-driven), everything mode polls. The shipped program never
// links this file.
//
// QV_TAPER_TEST_THROW makes the stream fail the way nothing reported can: "packet" throws
// from the first GetBuffer, "stop" from IAudioClient::Stop, so the tests see how an
// unexpected failure mid-recording and while finishing ends; "lose" makes the device go
// away once (AUDCLNT_E_DEVICE_INVALIDATED from then on, as a removed endpoint answers);
// "service" stops the audio service under the stream (AUDCLNT_E_SERVICE_NOT_RUNNING from
// then on).

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "capture_open.h"

namespace taper {

namespace {

bool throwAt(const char* where) {
  const char* value = std::getenv("QV_TAPER_TEST_THROW");
  return value && std::strcmp(value, where) == 0;
}

// Both proxies forward every call to the real object and keep it alive.
class CaptureClientProxy final : public IAudioCaptureClient {
 public:
  explicit CaptureClientProxy(IAudioCaptureClient* inner) : inner_(inner) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == __uuidof(IAudioCaptureClient)) {
      *out = static_cast<IAudioCaptureClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device, UINT64* counter) override {
    if (throwAt("packet")) throw std::runtime_error("scripted failure");
    return inner_->GetBuffer(data, frames, flags, device, counter);
  }
  STDMETHODIMP ReleaseBuffer(UINT32 frames) override { return inner_->ReleaseBuffer(frames); }
  STDMETHODIMP GetNextPacketSize(UINT32* frames) override {
    // The device goes away once per process, half a second or so into the recording; a
    // stream opened again afterwards works.
    static int calls = 0;
    static bool lostOnce = false;
    if (!lost_ && !lostOnce && throwAt("lose") && ++calls > 50) lost_ = lostOnce = true;
    if (lost_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (throwAt("service") && ++calls > 50) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return inner_->GetNextPacketSize(frames);
  }

 private:
  ~CaptureClientProxy() = default;
  LONG refs_ = 1;
  bool lost_ = false;
  qv::ComPtr<IAudioCaptureClient> inner_;
};

class AudioClientProxy final : public IAudioClient {
 public:
  explicit AudioClientProxy(IAudioClient* inner) : inner_(inner) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == __uuidof(IAudioClient)) {
      *out = static_cast<IAudioClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME period,
                          const WAVEFORMATEX* format, LPCGUID session) override {
    return inner_->Initialize(mode, flags, duration, period, format, session);
  }
  STDMETHODIMP GetBufferSize(UINT32* frames) override { return inner_->GetBufferSize(frames); }
  STDMETHODIMP GetStreamLatency(REFERENCE_TIME* latency) override { return inner_->GetStreamLatency(latency); }
  STDMETHODIMP GetCurrentPadding(UINT32* frames) override { return inner_->GetCurrentPadding(frames); }
  STDMETHODIMP IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                 WAVEFORMATEX** closest) override {
    return inner_->IsFormatSupported(mode, format, closest);
  }
  STDMETHODIMP GetMixFormat(WAVEFORMATEX** format) override { return inner_->GetMixFormat(format); }
  STDMETHODIMP GetDevicePeriod(REFERENCE_TIME* normal, REFERENCE_TIME* minimum) override {
    return inner_->GetDevicePeriod(normal, minimum);
  }
  STDMETHODIMP Start() override { return inner_->Start(); }
  STDMETHODIMP Stop() override {
    if (throwAt("stop")) throw std::runtime_error("scripted failure");
    return inner_->Stop();
  }
  STDMETHODIMP Reset() override { return inner_->Reset(); }
  STDMETHODIMP SetEventHandle(HANDLE event) override { return inner_->SetEventHandle(event); }
  STDMETHODIMP GetService(REFIID riid, void** out) override {
    const HRESULT hr = inner_->GetService(riid, out);
    if (FAILED(hr) || riid != __uuidof(IAudioCaptureClient)) return hr;
    auto* real = static_cast<IAudioCaptureClient*>(*out);
    *out = static_cast<IAudioCaptureClient*>(new CaptureClientProxy(real));
    return hr;
  }

 private:
  ~AudioClientProxy() = default;
  LONG refs_ = 1;
  qv::ComPtr<IAudioClient> inner_;
};

}  // namespace

const Failure* openCapture(bool gameMode, DWORD parentId, OpenedCapture& capture) {
  if (gameMode && parentId == 0) return &kGameNotFound;
  const Failure* failure = gameMode ? &kGameOnlyUnavailable : &kEverythingFailed;
  qv::ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              enumerator.putVoid())))
    return failure;
  qv::ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()))) return failure;
  if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, capture.client.putVoid()))) return failure;
  if (FAILED(capture.client->GetMixFormat(&capture.mixFormat)) || !capture.mixFormat) return failure;
  const DWORD flags = gameMode ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK : 0;
  if (FAILED(capture.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 2'000'000, 0, capture.mixFormat, nullptr)))
    return failure;
  if (std::getenv("QV_TAPER_TEST_THROW")) {
    IAudioClient* real = capture.client.get();
    real->AddRef();
    capture.client.reset(new AudioClientProxy(real));
  }
  capture.eventDriven = gameMode;
  return nullptr;
}

}  // namespace taper
