/*
 * Checks that the machine running the tests gives them what they need: COM's audio endpoint
 * enumerator must report at least one active playback endpoint and one active capture endpoint,
 * and a window must be creatable on the display. ComPtr releases an interface that a creating call
 * filled through out() once it leaves scope. ComApartment enters a multithreaded COM apartment for
 * the lifetime of one test and leaves it only if entering succeeded.
 */
#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

namespace {

template <typename Interface>
struct ComPtr {
  Interface* raw = nullptr;
  ~ComPtr() {
    if (raw) raw->Release();
  }
  Interface** out() { return &raw; }
  Interface* operator->() const { return raw; }
};

struct ComApartment {
  HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComApartment() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

// Returns 0 when neither the enumerator nor the collection can be obtained, as well as when no
// endpoint is active. count starts at 0, so a failing GetCount also reads as none.
UINT activeEndpoints(EDataFlow flow) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(enumerator.out()))))
    return 0;
  ComPtr<IMMDeviceCollection> devices;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.out()))) return 0;
  UINT count = 0;
  devices->GetCount(&count);
  return count;
}

TEST(TestEnvironment, WasapiSeesThePulseAudioNullSinkAndItsMonitor) {
  ComApartment com;
  ASSERT_TRUE(SUCCEEDED(com.result));
  EXPECT_GE(activeEndpoints(eRender), 1u) << "no playback device: is the private PulseAudio daemon running?";
  EXPECT_GE(activeEndpoints(eCapture), 1u) << "no capture device: the null sink's monitor is missing";
}

TEST(TestEnvironment, WindowsCanBeCreatedOnTheDisplay) {
  HWND window = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr) << "no window: is the Xvfb display set?";
  RECT client = {};
  EXPECT_TRUE(GetClientRect(window, &client));
  EXPECT_GT(client.right, 0);
  DestroyWindow(window);
}

}  // namespace
