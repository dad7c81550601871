#pragma once
// Which input device a recording uses: the configured name (an MME device first), else
// the default input device, and never a device that records the computer's playback.

#include <optional>
#include <string>

namespace scribe {

struct DeviceEntry {
    std::optional<std::string> name;  // absent when the audio library gives none
    int inputChannels = 0;
    bool mme = false;
};

// The audio library's device list as the choice reads it.
class DeviceCatalog {
public:
    virtual ~DeviceCatalog() = default;
    virtual int count() = 0;
    virtual std::optional<DeviceEntry> entry(int index) = 0;
    virtual int defaultInput() = 0;  // -1 when there is none
};

enum class DeviceOutcome { Chosen, NoMicrophone, OnlyLoopback };

struct DeviceChoice {
    DeviceOutcome outcome = DeviceOutcome::NoMicrophone;
    int index = -1;
    bool usedDefault = true;
};

DeviceChoice chooseInputDevice(DeviceCatalog& catalog, const std::string& deviceName);

}  // namespace scribe
