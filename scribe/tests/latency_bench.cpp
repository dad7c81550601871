// Prints how long the game waits on voice typing when it leaves a long step, through the
// DLL's exports, with the stand-in whisper.dll as coarse as whisper.cpp on the processor
// (a 1.5 s encoder pass that cannot be interrupted, like a medium model on two cores) and
// a tone played into the null sink (run through with_audio.sh). For each step the game
// may leave (a 300 MB model check, a recording, the encoder pass, language detection, and
// real PortAudio opening or closing the microphone under Wine):
//   - cancel: how long qv_scribe_cancel takes, and whether the state read at once is 0;
//   - begin: from the cancel until a qv_scribe_begin is accepted;
//   - shutdown: how long qv_scribe_shutdown takes when called in the middle of the step;
// each beside the same with an idle worker (the floor), median of ROUNDS, with the ratio.
//   scribe_latency_bench.exe [qv_scribe.dll] [ROUNDS]

#include "audio_control.h"
#include "scribe_dll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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
        Sleep(1);
    }
    return false;
}

void handoff(const std::string& model, uint64_t size, const std::string& check, const char* language = "en") {
    writeFile("qv_scribe_config.tmp", model + "\n" + std::to_string(size) + "\n" + check + "\n" + language +
                                          "\nMonitor of Null_Output\n2\n");
}

bool prepare(const char* language) {
    writeFile("model.bin", kModelBytes);
    handoff("model.bin", sizeof kModelBytes - 1, kModelDigest, language);
    return call<int32_t>("qv_scribe_prepare") == 0 && waitState({0, -1}) && call<int32_t>("qv_scribe_loaded") == 1;
}

bool record() {
    if (call<int32_t>("qv_scribe_begin", 0) != 0 || !waitState({2, -1}) || call<int32_t>("qv_scribe_state") != 2) return false;
    for (int i = 0; i < 500 && call<int32_t>("qv_scribe_level") == 0; ++i) Sleep(20);
    Sleep(300);
    return true;
}

bool progressShows(const char* pass) {
    for (int i = 0; i < 5000; ++i) {
        if (readFile("whisper_progress.txt").find(pass) != std::string::npos) return true;
        Sleep(1);
    }
    return false;
}

// Into the recogniser's pass named `pass`, with the model prepared for `language`.
bool intoPass(const char* language, const char* pass) {
    DeleteFileA("whisper_progress.txt");
    if (!prepare(language) || !record()) return false;
    call<int32_t>("qv_scribe_finish");
    return waitState({3}) && progressShows(pass);
}

bool intoCheck() {
    handoff("large.bin", 300ull << 20, std::string(64, '0'));
    if (call<int32_t>("qv_scribe_verify") != 0) return false;
    Sleep(200);
    return call<int32_t>("qv_scribe_state") == 6;
}

bool intoRecording() { return prepare("en") && record(); }

// Just after a begin, while PortAudio opens the stream (most of a second under Wine).
bool intoOpening() {
    if (!prepare("en") || call<int32_t>("qv_scribe_begin", 0) != 0) return false;
    Sleep(20);
    return call<int32_t>("qv_scribe_state") == 5;
}

// Just after a command that ends a recording, while PortAudio stops and closes the stream
// and is terminated.
bool intoClosing() {
    if (!intoRecording()) return false;
    handoff("model.bin", sizeof kModelBytes - 1, kModelDigest);
    if (call<int32_t>("qv_scribe_verify") != 0) return false;
    Sleep(5);
    return call<int32_t>("qv_scribe_state") == 6;
}

bool idle() { return prepare("en"); }

struct Figures {
    std::vector<double> values;
    int misses = 0;
    double median() {
        std::sort(values.begin(), values.end());
        return values.empty() ? -1 : values[values.size() / 2];
    }
};

struct Row {
    const char* name;
    std::function<bool()> reach;
    Figures cancel, begin, shutdown;
};

// Leaves whatever the worker still finishes to end before the next round begins.
void settleBetweenRounds() {
    call<int32_t>("qv_scribe_shutdown");
    for (int i = 0; i < 5000; ++i) {
        handoff("model.bin", 0, "");
        if (call<int32_t>("qv_scribe_verify") == 0 && waitState({4, -1}, 10)) break;
    }
    call<int32_t>("qv_scribe_shutdown");
}

bool measure(Row& row, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (!row.reach()) return false;
        const auto start = Clock::now();
        call<int32_t>("qv_scribe_cancel");
        const auto cancelled = Clock::now();
        if (call<int32_t>("qv_scribe_state") != 0) ++row.cancel.misses;
        row.cancel.values.push_back(ms(cancelled - start));
        while (call<int32_t>("qv_scribe_begin", 1) != 0) {
            if (ms(Clock::now() - start) > 60000) return false;
        }
        row.begin.values.push_back(ms(Clock::now() - start));
        settleBetweenRounds();

        if (!row.reach()) return false;
        const auto before = Clock::now();
        call<int32_t>("qv_scribe_shutdown");
        row.shutdown.values.push_back(ms(Clock::now() - before));
        if (call<int32_t>("qv_scribe_state") != 0) ++row.shutdown.misses;
        settleBetweenRounds();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dll = argc > 1 ? argv[1] : "qv_scribe.dll";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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
    audioRequest("tone 440 0.25 900");
    // 1.5 s encoder pass, then up to 10 s of decoding in 100 ms steps.
    writeFile("whisper_script.txt", "encoder_ms=1500\ndecoder_steps=100\nstep_ms=100\nsegment= bench\n");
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

    Row rows[] = {
        {"idle worker (floor)", idle, {}, {}, {}},
        {"300 MB model check", intoCheck, {}, {}, {}},
        {"recording", intoRecording, {}, {}, {}},
        {"microphone opening", intoOpening, {}, {}, {}},
        {"microphone closing", intoClosing, {}, {}, {}},
        {"encoder pass (1.5 s)", [] { return intoPass("en", "encoder"); }, {}, {}, {}},
        {"language detection", [] { return intoPass("auto", "detect"); }, {}, {}, {}},
    };
    for (Row& row : rows) {
        if (!measure(row, rounds)) {
            std::fprintf(stderr, "could not measure: %s\n", row.name);
            return 1;
        }
    }
    DeleteFileA("large.bin");
    audioRequest("stop");

    std::printf("median of %d rounds, %s; ratio to the idle worker in brackets; 'not 0' counts state reads other than 0\n",
                rounds, dll);
    std::printf("%-22s %22s %24s %24s\n", "during", "cancel (state 0 at once)", "cancel -> begin accepted",
                "shutdown returns");
    const double floorCancel = rows[0].cancel.median(), floorBegin = rows[0].begin.median(),
                 floorShutdown = rows[0].shutdown.median();
    for (Row& row : rows) {
        std::printf("%-22s %8.2f ms [%5.1f] not 0:%d %10.2f ms [%5.1f] %10.2f ms [%5.1f] not 0:%d\n", row.name,
                    row.cancel.median(), row.cancel.median() / floorCancel, row.cancel.misses, row.begin.median(),
                    row.begin.median() / floorBegin, row.shutdown.median(), row.shutdown.median() / floorShutdown,
                    row.shutdown.misses);
    }
    std::printf("target: shutdown <= 100 ms and state 0 at once in every row\n");
    call<int32_t>("qv_scribe_shutdown");
    FreeLibrary(library);
    return 0;
}
