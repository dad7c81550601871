// The floor under the recorder's CPU figure here: the least a WASAPI capture into a file
// costs under Wine. For the given seconds it captures the default capture device (the
// null sink's monitor) with a 10-ms sleep between drains, asks for each packet with its
// positions as the recorder does, writes it to a file and checks a stop file's
// attributes and, as the recorder checks its game, waits on a process handle with no
// time-out. Each of these calls costs a wineserver or PulseAudio round trip under Wine,
// far more than on Windows, so the recorder's own work is its figure minus this one.
// bench_taper.py reads its CPU time from outside, over the same window as the recorder's.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdlib>

#include "common/unique_handle.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  int code = 1;
  {
    qv::ComPtr<IMMDeviceEnumerator> enumerator;
    qv::ComPtr<IMMDevice> device;
    qv::ComPtr<IAudioClient> client;
    qv::ComPtr<IAudioCaptureClient> capture;
    WAVEFORMATEX* format = nullptr;
    if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                   enumerator.putVoid())) &&
        SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put())) &&
        SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid())) &&
        SUCCEEDED(client->GetMixFormat(&format)) &&
        SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, format, nullptr)) &&
        SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), capture.putVoid())) &&
        SUCCEEDED(client->Start())) {
      qv::UniqueHandle file(CreateFileW(L"floor_capture.raw", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      const ULONGLONG start = GetTickCount64();
      const ULONGLONG end = start + static_cast<ULONGLONG>(seconds * 1000);
      while (GetTickCount64() < end) {
        Sleep(10);
        GetFileAttributesW(L"floor_no_such_stop_file.txt");
        WaitForSingleObject(GetCurrentProcess(), 0);
        UINT32 frames = 0;
        if (FAILED(capture->GetNextPacketSize(&frames))) continue;
        while (frames != 0) {
          BYTE* data = nullptr;
          DWORD flags = 0;
          UINT64 devicePosition = 0, counterPosition = 0;
          if (FAILED(capture->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition))) break;
          DWORD written = 0;
          WriteFile(file.get(), data, frames * format->nBlockAlign, &written, nullptr);
          capture->ReleaseBuffer(frames);
          if (FAILED(capture->GetNextPacketSize(&frames))) break;
        }
      }
      client->Stop();
      code = 0;
    }
    CoTaskMemFree(format);
  }
  CoUninitialize();
  return code;
}
