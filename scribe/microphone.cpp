/*
 * Opens a PortAudio input stream that feeds a CaptureStore. open starts the library once, chooses
 * a device through chooseInputDevice using PortAudioCatalog as a view of PortAudio's device table,
 * then tries sample rates and channel counts until a stream starts. The callback hands each block
 * to the store and completes the stream once process returns true. closeStream ends only the
 * stream, while close also terminates the library, so the next open initialises it again.
 */
#include "microphone.h"

#include "device_choice.h"
#include "messages.h"

#include <portaudio.h>

namespace scribe {
namespace {

constexpr PaHostApiTypeId kMme = paMME;  // the host API preferred when a name matches twice

class PortAudioCatalog : public DeviceCatalog {
public:
    int count() override { return Pa_GetDeviceCount(); }
    std::optional<DeviceEntry> entry(int index) override {
        // A negative index never reaches Pa_GetDeviceInfo and reads as no record.
        const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        if (!info) return std::nullopt;
        DeviceEntry entry;
        if (info->name) entry.name = info->name;
        entry.inputChannels = info->maxInputChannels;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        entry.mme = api && api->type == kMme;
        return entry;
    }
    int defaultInput() override {
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        // paNoDevice maps to -1, the catalog's sign that there is no default input.
        return index == paNoDevice ? -1 : index;
    }
};

int captureCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* userData) {
    // A block without an input buffer is skipped and the stream keeps running.
    if (!input) return paContinue;
    auto* store = static_cast<CaptureStore*>(userData);
    return store->process(static_cast<const float*>(input), frames) ? paComplete : paContinue;
}

}  // namespace

std::string Microphone::open(const std::string& deviceName, CaptureStore& store,
                             const std::function<bool()>& superseded) {
    if (!libraryReady_) {
        if (Pa_Initialize() != paNoError) return messages::kMicrophoneUnreachable;
        libraryReady_ = true;
    }
    // Set before the choice so that an early failure still reports the default device.
    store.usedDefault.store(true);

    PortAudioCatalog catalog;
    const DeviceChoice choice = chooseInputDevice(catalog, deviceName);
    if (choice.outcome == DeviceOutcome::NoMicrophone) return messages::kNoMicrophone;
    if (choice.outcome == DeviceOutcome::OnlyLoopback) return messages::kLoopbackRefused;
    store.usedDefault.store(choice.usedDefault);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(choice.index);
    if (!info) return messages::kNoMicrophone;

    // The store is reset before configure so that no earlier recording's samples remain.
    store.reset();
    // Tried in this order, the target rate first. A repeated rate, such as a default equal to
    // kTargetRate, only retries the same format.
    const double rates[] = {kTargetRate, info->defaultSampleRate, 48000.0, 44100.0};
    // At most two channels. A device reporting 0 input channels tries nothing and ends with
    // kMicrophoneWillNotOpen.
    const int channelLimit = info->maxInputChannels < 2 ? info->maxInputChannels : 2;
    for (double rate : rates) {
        for (int channels = 1; channels <= channelLimit; ++channels) {
            // Checked before each attempt so that a superseded command stops probing devices.
            if (superseded()) return messages::kMicrophoneWillNotOpen;
            PaStreamParameters input{};
            input.device = choice.index;
            input.channelCount = channels;
            input.sampleFormat = paFloat32;
            input.suggestedLatency = info->defaultLowInputLatency;
            input.hostApiSpecificStreamInfo = nullptr;
            if (Pa_IsFormatSupported(&input, nullptr, rate) != paFormatIsSupported) continue;
            // Configured before the stream opens, so the callback sees this rate and channel count
            // from its first block.
            store.configure(rate, channels);
            PaStream* stream = nullptr;
            // The store is handed to the callback as its user data: the same store for the
            // whole life of the library, so the callback never reaches a global.
            if (Pa_OpenStream(&stream, &input, nullptr, rate, paFramesPerBufferUnspecified, paClipOff,
                              captureCallback, &store) != paNoError) {
                continue;
            }
            if (Pa_StartStream(stream) == paNoError) {
                // stream_ is set only for a started stream, so closeStream never touches a failed
                // attempt.
                stream_ = stream;
                return {};
            }
            // A stream that opened but would not start is closed before the next combination is
            // tried.
            Pa_CloseStream(stream);
        }
    }
    return messages::kMicrophoneWillNotOpen;
}

void Microphone::closeStream() {
    if (!stream_) return;
    // Aborting rather than draining: the samples that matter are already in the store.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
}

void Microphone::close() {
    closeStream();
    // Cleared so that a later open calls Pa_Initialize again.
    if (libraryReady_) {
        Pa_Terminate();
        libraryReady_ = false;
    }
}

}  // namespace scribe
