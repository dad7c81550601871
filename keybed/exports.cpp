// The functions the game calls. All run on the game's thread; none lets an exception
// escape (each turns one into its failure value).

#include "qv_keybed.h"

#include <cstdint>

#include "module.h"

#define KEYBED_EXPORT extern "C" __declspec(dllexport)

using keybed::moduleInput;

// Number of MIDI input devices.
KEYBED_EXPORT int hm_device_count() noexcept try {
  return moduleInput().deviceCount();
} catch (...) {
  return 0;
}

// Writes qv_keybed_devices.txt in the temporary folder; the device count, 0 on failure.
KEYBED_EXPORT int hm_list_devices() noexcept try {
  return moduleInput().listDevices();
} catch (...) {
  return 0;
}

// 1 when the device is open (or one already was), 0 on failure (see hm_last_error).
KEYBED_EXPORT int hm_open(int deviceIndex) noexcept try {
  return moduleInput().open(deviceIndex);
} catch (...) {
  return 0;
}

// Closes the device; queued events can still be polled.
KEYBED_EXPORT void hm_close() noexcept try {
  moduleInput().close();
} catch (...) {
}

// 1 while a device is open.
KEYBED_EXPORT int hm_is_open() noexcept try {
  return moduleInput().isOpen();
} catch (...) {
  return 0;
}

// 0 after a good open, 1 when there were no devices, else the MMRESULT of the failed call.
KEYBED_EXPORT int hm_last_error() noexcept try {
  return static_cast<int>(moduleInput().lastError());
} catch (...) {
  return 0;
}

// Next event: packed value in the low 32 bits, time stamp in the high 32; 0 when empty.
KEYBED_EXPORT long long hm_poll() noexcept try {
  return static_cast<long long>(moduleInput().poll());
} catch (...) {
  return 0;
}

// Time stamp of the event hm_poll returned last.
KEYBED_EXPORT unsigned int hm_poll_time() noexcept try {
  return moduleInput().pollTime();
} catch (...) {
  return 0;
}

// Discards every queued event; the write counter.
KEYBED_EXPORT unsigned int hm_flush() noexcept try {
  return moduleInput().flush();
} catch (...) {
  return 0;
}

// Events discarded because the queue was full, since the last open.
KEYBED_EXPORT unsigned int hm_dropped() noexcept try {
  return moduleInput().dropped();
} catch (...) {
  return 0;
}

// 1 when the open device is still present under the same name.
KEYBED_EXPORT int hm_still_there() noexcept try {
  return moduleInput().stillThere();
} catch (...) {
  return 0;
}
