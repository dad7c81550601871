// The process-loopback completion handler, driven by a scripted asynchronous operation
// on another thread, as the platform drives it. Wine's own activation only ever fails,
// so the success path (a real audio client handed over) runs only here.

#include "activation_done.h"

#include <gtest/gtest.h>

#include <thread>

#include "com_apartment.h"

namespace taper {
namespace {

// Once the handler's event is set, holds the platform's thread in every call it makes into
// the scripted objects until the test has read the outcome, so a handler that signals
// before it has asked for and stored its result is caught with the old one.
struct Latch {
  HANDLE done = nullptr;
  qv::UniqueHandle go{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  void holdIfSignalled() const {
    if (done && WaitForSingleObject(done, 0) == WAIT_OBJECT_0) WaitForSingleObject(go.get(), 10000);
  }
};

// The activated object as the platform hands it over: the real object behind a latch.
class HeldObject final : public IUnknown {
 public:
  HeldObject(IUnknown* inner, const Latch& latch) : inner_(inner), latch_(latch) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    latch_.holdIfSignalled();
    return inner_->QueryInterface(riid, out);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return inner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    latch_.holdIfSignalled();
    return inner_->Release();
  }

 private:
  IUnknown* inner_;
  const Latch& latch_;
};

// An operation that reports what the test tells it to.
class ScriptedOperation final : public IActivateAudioInterfaceAsyncOperation {
 public:
  HRESULT callResult = S_OK;
  HRESULT activateResult = S_OK;
  IUnknown* activated = nullptr;  // handed out with a new reference
  const Latch* latch = nullptr;

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == __uuidof(IActivateAudioInterfaceAsyncOperation)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetActivateResult(HRESULT* result, IUnknown** out) override {
    if (latch) latch->holdIfSignalled();
    if (FAILED(callResult)) return callResult;
    *result = activateResult;
    *out = activated;
    if (activated) activated->AddRef();
    return S_OK;
  }
};

ULONG references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

qv::ComPtr<IAudioClient> realAudioClient() {
  qv::ComPtr<IMMDeviceEnumerator> enumerator;
  qv::ComPtr<IMMDevice> device;
  qv::ComPtr<IAudioClient> client;
  if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                 enumerator.putVoid())) &&
      SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put())))
    device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid());
  return client;
}

TEST(ActivationDone, IsAgileAndMarshalsFreeThreaded) {
  ComApartment com;
  qv::ComPtr<ActivationDone> handler(ActivationDone::create());
  ASSERT_TRUE(handler);
  struct {
    const char* name;
    IID iid;
    bool answers;
  } cases[] = {
      {"IUnknown", IID_IUnknown, true},
      {"completion handler", __uuidof(IActivateAudioInterfaceCompletionHandler), true},
      {"IAgileObject", IID_IAgileObject, true},
      {"IMarshal", IID_IMarshal, true},
      {"IAudioClient", __uuidof(IAudioClient), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(0xdeadf00d);
    EXPECT_EQ(handler->QueryInterface(c.iid, &out), c.answers ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(out != nullptr, c.answers);
    if (out) static_cast<IUnknown*>(out)->Release();
  }
  // IMarshal is the free-threaded marshaler's, which answers for the handler itself.
  qv::ComPtr<IMarshal> marshal;
  ASSERT_EQ(handler->QueryInterface(IID_IMarshal, marshal.putVoid()), S_OK);
  qv::ComPtr<IUnknown> back;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, back.putVoid()), S_OK);
  EXPECT_EQ(back.get(), static_cast<IUnknown*>(static_cast<IActivateAudioInterfaceCompletionHandler*>(handler.get())));
}

TEST(ActivationDone, StoresTheOutcomeBeforeSignalling) {
  ComApartment com;
  qv::ComPtr<IAudioClient> client = realAudioClient();
  ASSERT_TRUE(client) << "no playback device: is the private PulseAudio daemon running?";
  qv::ComPtr<IUnknown> notAClient;
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, notAClient.put()), S_OK);
  struct {
    const char* name;
    HRESULT callResult;
    HRESULT activateResult;
    IUnknown* activated;
    HRESULT expected;
  } cases[] = {
      {"the result cannot be read", E_UNEXPECTED, S_OK, nullptr, E_UNEXPECTED},
      {"the activation failed (as under Wine)", S_OK, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"no interface came back", S_OK, S_OK, nullptr, E_NOINTERFACE},
      {"the object is no audio client", S_OK, S_OK, notAClient.get(), E_NOINTERFACE},
      {"an audio client", S_OK, S_OK, client.get(), S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::ComPtr<ActivationDone> handler(ActivationDone::create());
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->result(), E_FAIL);
    EXPECT_EQ(WaitForSingleObject(handler->doneEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    Latch latch;
    latch.done = handler->doneEvent();
    HeldObject held(c.activated, latch);
    ScriptedOperation operation;
    operation.callResult = c.callResult;
    operation.activateResult = c.activateResult;
    operation.activated = c.activated ? &held : nullptr;
    operation.latch = &latch;
    const ULONG before = c.activated ? references(c.activated) : 0;
    std::thread platform([&] { handler->ActivateCompleted(&operation); });
    ASSERT_EQ(WaitForSingleObject(handler->doneEvent(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // Read while the platform's thread is held in whatever it calls after signalling.
    const HRESULT result = handler->result();
    qv::ComPtr<IAudioClient> taken = handler->takeClient();
    SetEvent(latch.go.get());
    platform.join();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(static_cast<bool>(taken), c.expected == S_OK);
    if (taken) {
      EXPECT_EQ(taken.get(), client.get());
      taken.reset();
    }
    if (c.activated) {
      EXPECT_EQ(references(c.activated), before) << "a reference was kept or lost";
    }
  }
}

}  // namespace
}  // namespace taper
