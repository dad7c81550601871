#include "module.h"

#include <memory>

#include "winmm_devices.h"

namespace keybed {

namespace {

// A static array of 1,024 slots: the callback never allocates.
EventQueue queue;
WinmmDevices platformDevices;
std::unique_ptr<MidiInput> input = std::make_unique<MidiInput>(platformDevices, queue);

}  // namespace

EventQueue& moduleQueue() { return queue; }
MidiInput& moduleInput() { return *input; }

void useDevicesForTesting(MidiDevices* devices) {
  input = std::make_unique<MidiInput>(devices ? *devices : platformDevices, queue);
}

}  // namespace keybed
