// Prints how long the game waits on voice typing's slow edges, through the DLL's exports
// with the stand-in whisper.dll and a tone played into the null sink (run through
// with_audio.sh):
//   - qv_scribe_finish to state 4, against the 300 ms tail that the recording keeps
//     after a finish (the floor);
//   - qv_scribe_cancel to state 0 and an ended worker (cancel, then shutdown returns)
//     while a 300 MB file is checked and while recognition runs, against the same
//     with an idle worker (the floor).
//   scribe_latency_bench.exe [qv_scribe.dll] [ROUNDS]

#include "audio_control.h"
#include "scribe_dll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace scribe_test;

namespace {

HMODULE library;

template <typename Result, typename... Args>
Result call(const char* name, Args... args) {
    auto function = reinterpret_cast<Result (*)(Args...)>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return function(args...);
}

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool waitState(std::initializer_list<int32_t> wanted, int seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        const int32_t now = call<int32_t>("qv_scribe_state");
        for (int32_t w : wanted) {
            if (now == w) return true;
        }
        Sleep(0);
    }
    return false;
}

void handoff(const std::string& model, uint64_t size, const std::string& check) {
    writeFile("qv_scribe_config.tmp", model + "\n" + std::to_string(size) + "\n" + check + "\nen\nMonitor of Null_Output\n2\n");
}

bool prepare() {
    writeFile("model.bin", kModelBytes);
    handoff("model.bin", sizeof kModelBytes - 1, kModelDigest);
    return call<int32_t>("qv_scribe_prepare") == 0 && waitState({0, -1}) && call<int32_t>("qv_scribe_loaded") == 1;
}

bool recordSomeSound() {
    if (call<int32_t>("qv_scribe_begin", 0) != 0 || !waitState({2, -1}) || call<int32_t>("qv_scribe_state") != 2) return false;
    for (int i = 0; i < 500 && call<int32_t>("qv_scribe_level") == 0; ++i) Sleep(20);
    Sleep(500);
    return true;
}

// Cancel, then shutdown: the time until shutdown returns is the time until the worker
// has given up its step and ended.
double cancelToEndedWorker() {
    const auto start = Clock::now();
    call<int32_t>("qv_scribe_cancel");
    const bool idle = call<int32_t>("qv_scribe_state") == 0;
    call<int32_t>("qv_scribe_shutdown");
    const double took = ms(Clock::now() - start);
    return idle ? took : -1;
}

struct Figures {
    std::vector<double> values;
    double median() {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* dll = argc > 1 ? argv[1] : "qv_scribe.dll";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (controlFolder().empty()) {
        std::fprintf(stderr, "run through with_audio.sh, which plays into the null sink\n");
        return 2;
    }
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string work = std::string(folder) + "qv_scribe_latency_bench";
    CreateDirectoryA(work.c_str(), nullptr);
    SetCurrentDirectoryA(work.c_str());
    library = LoadLibraryA(dll);
    if (!library) {
        std::fprintf(stderr, "cannot load %s\n", dll);
        return 2;
    }
    audioRequest("tone 440 0.25 600");

    // Floor: cancel and shutdown with an idle worker.
    Figures idle;
    for (int i = 0; i < rounds; ++i) {
        if (!prepare()) return 1;
        idle.values.push_back(cancelToEndedWorker());
    }

    Figures finish;
    writeFile("whisper_script.txt", "segment= bench\n");
    if (!prepare()) return 1;
    for (int i = 0; i < rounds; ++i) {
        if (!recordSomeSound()) return 1;
        const auto start = Clock::now();
        call<int32_t>("qv_scribe_finish");
        if (!waitState({4, -1}) || call<int32_t>("qv_scribe_state") != 4) return 1;
        finish.values.push_back(ms(Clock::now() - start));
    }

    Figures recognition;
    writeFile("whisper_script.txt", "delay_ms=60000\n");
    for (int i = 0; i < rounds; ++i) {
        if (!prepare() || !recordSomeSound()) return 1;
        call<int32_t>("qv_scribe_finish");
        if (!waitState({3})) return 1;
        Sleep(100);
        recognition.values.push_back(cancelToEndedWorker());
    }

    // 300 MB of changing bytes, checked against a digest that never matches.
    {
        HANDLE file = CreateFileA("large.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::vector<uint32_t> block(1 << 18);
        uint32_t x = 1;
        for (int i = 0; i < 300; ++i) {
            for (auto& v : block) v = x = x * 1664525u + 1013904223u;
            DWORD written;
            WriteFile(file, block.data(), 1 << 20, &written, nullptr);
        }
        CloseHandle(file);
    }
    Figures check;
    for (int i = 0; i < rounds; ++i) {
        handoff("large.bin", 300ull << 20, std::string(64, '0'));
        call<int32_t>("qv_scribe_verify");
        Sleep(300);
        check.values.push_back(cancelToEndedWorker());
    }
    DeleteFileA("large.bin");
    audioRequest("stop");

    const double tail = 300.0;
    const double floor = idle.median();
    std::printf("median of %d rounds, %s\n", rounds, dll);
    std::printf("finish -> state 4 (stand-in recogniser)     %8.1f ms   / 300 ms tail: %.2f\n", finish.median(),
                finish.median() / tail);
    std::printf("cancel -> idle, ended worker (nothing busy)  %8.1f ms\n", floor);
    std::printf("cancel -> idle, ended worker (300 MB check)  %8.1f ms   / nothing busy: %.2f\n", check.median(),
                check.median() / floor);
    std::printf("cancel -> idle, ended worker (recognition)   %8.1f ms   / nothing busy: %.2f\n", recognition.median(),
                recognition.median() / floor);
    FreeLibrary(library);
    return 0;
}
