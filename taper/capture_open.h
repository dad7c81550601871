#pragma once
// Opening the capture stream for a mode. The program links one implementation: the
// shipped one records the game's process tree or the default playback device in
// loopback; the test build records the PulseAudio null sink's monitor instead, since
// Wine here can capture neither in loopback.

#include <windows.h>
#include <audioclient.h>

#include <atomic>
#include <memory>

#include "command_line.h"
#include "common/unique_handle.h"

namespace taper {

struct OpenedCapture {
  qv::ComPtr<IAudioClient> client;
  // The device mix format (everything mode), owned here; null when fixedFormat applies.
  WAVEFORMATEX* mixFormat = nullptr;
  WAVEFORMATEX fixedFormat{};
  // Initialized with AUDCLNT_STREAMFLAGS_EVENTCALLBACK: the program gives it an event.
  bool eventDriven = false;
  // Recording everything: raised from the platform's thread when the default playback
  // device changes, since the loopback of the old one goes on recording a device no one
  // hears any more; null when not watched. watch keeps the registration and ends it when
  // released.
  std::shared_ptr<std::atomic<bool>> defaultChanged;
  std::shared_ptr<void> watch;

  OpenedCapture() = default;
  OpenedCapture(const OpenedCapture&) = delete;
  OpenedCapture& operator=(const OpenedCapture&) = delete;
  ~OpenedCapture() { CoTaskMemFree(mixFormat); }
  const WAVEFORMATEX& format() const { return mixFormat ? *mixFormat : fixedFormat; }
};

// Initializes an audio client for the mode (in the multithreaded apartment). Returns
// null on success, otherwise the failure to report.
const Failure* openCapture(bool gameMode, DWORD parentId, OpenedCapture& capture);

}  // namespace taper
