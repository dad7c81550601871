// The test build's capture: an ordinary WASAPI capture of the default capture device,
// here the PulseAudio null sink's monitor, since Wine can capture neither a process tree
// nor a playback device in loopback. Game mode keeps the shipped program's shape (the
// game must be found; event-driven), everything mode polls. The shipped program never
// links this file.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include "capture_open.h"

namespace taper {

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
  capture.eventDriven = gameMode;
  return nullptr;
}

}  // namespace taper
