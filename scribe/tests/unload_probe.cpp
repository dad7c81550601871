// The game's mistake, on purpose: load the library, begin a recording, unload it without
// qv_scribe_shutdown, again and again, then end the process without shutdown either.
//   scribe_unload_probe.exe DLL ROUNDS
// Exit code 0 when every round recorded; 1 a begin refused, 2 no recording, 3 no library.

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

template <typename Result, typename... Args>
Result call(HMODULE module, const char* name, Args... args) {
    auto function = reinterpret_cast<Result (*)(Args...)>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function ? function(args...) : Result(-100);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    const int rounds = std::atoi(argv[2]);
    DeleteFileA("qv_scribe_config.tmp");  // the default microphone
    for (int round = 0; round < rounds; ++round) {
        HMODULE module = LoadLibraryA(argv[1]);
        if (!module) return 3;
        // From the second round on the library never went away: the recording of the
        // round before still runs, so it is cancelled first, as a game would.
        call<int32_t>(module, "qv_scribe_cancel");
        if (call<int32_t>(module, "qv_scribe_begin", 1) != 0) return 1;
        int32_t state = 5;
        for (int i = 0; i < 5000 && state == 5; ++i) {
            Sleep(2);
            state = call<int32_t>(module, "qv_scribe_state");
        }
        if (state != 2) return 2;
        Sleep(100);
        FreeLibrary(module);
        Sleep(50);
    }
    return 0;
}
