// Ends the process without qv_scribe_shutdown while the microphone records, to tell a
// crash at exit that is ours from one of the audio stack's own:
//   scribe_exit_probe.exe dll DLL      qv_scribe records through its worker, then exit
//   scribe_exit_probe.exe portaudio    PortAudio alone records the default input, then exit
// Exit code 0 once recording ran; 2 when it never started. A crash at exit shows as the
// process's end by a signal (the shell's 139) instead.

#include <portaudio.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

template <typename Result, typename... Args>
Result call(HMODULE module, const char* name, Args... args) {
    auto function = reinterpret_cast<Result (*)(Args...)>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function ? function(args...) : Result(-100);
}

int ignoreInput(const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
    return paContinue;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "dll") == 0) {
        DeleteFileA("qv_scribe_config.tmp");  // the default microphone
        HMODULE module = LoadLibraryA(argv[2]);
        if (!module || call<int32_t>(module, "qv_scribe_begin", 1) != 0) return 2;
        for (int i = 0; i < 2500 && call<int32_t>(module, "qv_scribe_state") == 5; ++i) Sleep(2);
        if (call<int32_t>(module, "qv_scribe_state") != 2) return 2;
        Sleep(200);
        return 0;  // no shutdown, no unload
    }
    if (argc >= 2 && std::strcmp(argv[1], "portaudio") == 0) {
        if (Pa_Initialize() != paNoError) return 2;
        const PaDeviceIndex device = Pa_GetDefaultInputDevice();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
        if (!info) return 2;
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = 1;
        input.sampleFormat = paFloat32;
        input.suggestedLatency = info->defaultLowInputLatency;
        PaStream* stream = nullptr;
        if (Pa_OpenStream(&stream, &input, nullptr, info->defaultSampleRate, paFramesPerBufferUnspecified, paClipOff,
                          ignoreInput, nullptr) != paNoError ||
            Pa_StartStream(stream) != paNoError) {
            return 2;
        }
        Sleep(200);
        return 0;  // the stream still runs, PortAudio never terminated
    }
    return 3;
}
