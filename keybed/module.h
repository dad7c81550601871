#pragma once
// The library's process-wide state: one queue, one device at a time.

#include "event_queue.h"
#include "midi_input.h"

namespace keybed {

EventQueue& moduleQueue();
MidiInput& moduleInput();

// Tests replace the platform's devices with scripted ones; nullptr restores them.
// Only while no device is open.
void useDevicesForTesting(MidiDevices* devices);

}  // namespace keybed
