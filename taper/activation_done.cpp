/*
 * Receives the completion of an asynchronous audio interface activation and hands the resulting
 * IAudioClient to whoever waits. create builds the handler with a manual-reset event and a
 * free-threaded marshaler, ActivateCompleted stores the outcome in result_ and client_ before
 * signalling the event, and takeClient then moves the client out, so both should be read only
 * after the event is set.
 */
#include "activation_done.h"

#include <new>
#include <utility>

namespace taper {

ActivationDone* ActivationDone::create() {
  auto* handler = new (std::nothrow) ActivationDone();
  if (!handler) return nullptr;
  if (!handler->done_ ||
      FAILED(CoCreateFreeThreadedMarshaler(static_cast<IActivateAudioInterfaceCompletionHandler*>(handler),
                                           handler->marshaler_.put()))) {
    handler->Release();
    return nullptr;
  }
  return handler;
}

ActivationDone::ActivationDone() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ActivationDone::~ActivationDone() {
  if (client_) client_->Release();
}

qv::ComPtr<IAudioClient> ActivationDone::takeClient() {
  // Ownership of the held reference passes to the caller; clearing client_ keeps the destructor
  // from releasing it again.
  return qv::ComPtr<IAudioClient>(std::exchange(client_, nullptr));
}

STDMETHODIMP ActivationDone::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
    *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
  } else if (riid == IID_IAgileObject) {
    *out = static_cast<IAgileObject*>(this);
  } else if (riid == IID_IMarshal && marshaler_) {
    return marshaler_->QueryInterface(riid, out);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ActivationDone::AddRef() { return InterlockedIncrement(&refs_); }

STDMETHODIMP_(ULONG) ActivationDone::Release() {
  const ULONG left = InterlockedDecrement(&refs_);
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP ActivationDone::ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) {
  HRESULT activateResult = E_FAIL;
  IUnknown* activated = nullptr;
  const HRESULT hr = operation ? operation->GetActivateResult(&activateResult, &activated) : E_POINTER;
  if (FAILED(hr)) {
    result_ = hr;
  } else if (FAILED(activateResult)) {
    result_ = activateResult;
  } else {
    // A repeated completion drops the client held from an earlier one instead of leaking it.
    if (client_) std::exchange(client_, nullptr)->Release();
    if (activated) activated->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&client_));
    result_ = client_ ? S_OK : E_NOINTERFACE;
  }
  SetEvent(done_.get());
  // QueryInterface took its own reference to the client, so the one returned by GetActivateResult
  // is released on every path.
  if (activated) activated->Release();
  return S_OK;
}

}  // namespace taper
