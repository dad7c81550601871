/*
 * Picks the recording device: a usable device named exactly as configured, with an MME entry
 * preferred over the first match, else the default input. A loopback pick falls back to the
 * default, and a loopback or unusable default ends in OnlyLoopback.
 */
#include "device_choice.h"

#include "capture.h"

namespace scribe {
namespace {

// Usable means the library returned the entry and it has at least one input channel.
bool usable(const std::optional<DeviceEntry>& entry) { return entry && entry->inputChannels >= 1; }

}  // namespace

DeviceChoice chooseInputDevice(DeviceCatalog& catalog, const std::string& deviceName) {
    DeviceChoice choice;
    int chosen = -1;
    if (!deviceName.empty() && catalog.count() > 0) {
        int firstMatch = -1;
        // The count is asked again at every step: the list can change while it is walked.
        for (int index = 0; index < catalog.count(); ++index) {
            const auto entry = catalog.entry(index);
            if (!usable(entry) || !entry->name || *entry->name != deviceName) continue;
            if (entry->mme) {
                chosen = index;
                break;
            }
            if (firstMatch < 0) firstMatch = index;
        }
        if (chosen < 0) chosen = firstMatch;
        // Only a named match clears usedDefault, which starts true.
        if (chosen >= 0) choice.usedDefault = false;
    }
    if (chosen < 0) chosen = catalog.defaultInput();

    auto entry = chosen >= 0 ? catalog.entry(chosen) : std::nullopt;
    // With no usable device, named or default, the choice keeps its NoMicrophone outcome and index
    // -1.
    if (!usable(entry)) return choice;

    if (isLoopbackName(entry->name.value_or(""))) {
        chosen = catalog.defaultInput();
        choice.usedDefault = true;
        entry = chosen >= 0 ? catalog.entry(chosen) : std::nullopt;
        if (!usable(entry) || isLoopbackName(entry->name.value_or(""))) {
            choice.outcome = DeviceOutcome::OnlyLoopback;
            return choice;
        }
    }
    choice.outcome = DeviceOutcome::Chosen;
    choice.index = chosen;
    return choice;
}

}  // namespace scribe
