#pragma once
// The completion handler of the process-loopback activation. The platform calls it on a
// thread of its own, so it is agile (IAgileObject, and IMarshal through the free-threaded
// marshaler) and reference-counted with interlocked operations. It stores its result and
// client before it sets the event; the main thread reads them only after its wait.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objidl.h>

#include "common/unique_handle.h"

namespace taper {

class ActivationDone final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  // One reference for the caller; null when the event or the marshaler cannot be made.
  static ActivationDone* create();

  HANDLE doneEvent() const { return done_.get(); }
  // E_FAIL until completed; then the activation's failure, E_NOINTERFACE, or S_OK.
  HRESULT result() const { return result_; }
  qv::ComPtr<IAudioClient> takeClient();

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override;

 private:
  ActivationDone();
  ~ActivationDone();

  LONG refs_ = 1;
  qv::UniqueHandle done_;
  qv::ComPtr<IUnknown> marshaler_;
  HRESULT result_ = E_FAIL;
  IAudioClient* client_ = nullptr;
};

}  // namespace taper
