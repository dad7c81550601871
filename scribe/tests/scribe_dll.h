/*
 * A gtest fixture, parameterised by a DLL path, loads that library with a fresh temporary folder
 * as the working directory and drives it only through exports looked up by name. Tests write the
 * hand-off file with handoff, start a load with prepareModel, poll state with settle and read text
 * back with result. TearDown calls qv_scribe_shutdown before FreeLibrary, then restores the
 * previous directory and deletes the folder.
 */
#pragma once
// The built voice-typing DLLs loaded as the game loads them, beside the stand-in
// whisper.dll, each test in a fresh working folder of its own (the hand-off file and
// the stand-in's records live in the working directory).

#include "base64_decode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace scribe_test {

// Contents and SHA-256 of the model the stand-in recogniser accepts.
inline constexpr char kModelBytes[] = "QV-STANDIN-WHISPER-MODEL\nfixture weights\n";
inline constexpr char kModelDigest[] = "e221a8461246b2da706328695ed2c82b27a478a79ad2aa07335a6d7053daf368";

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class ScribeDll : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep folders apart. A parameterised name such as "Load/0"
        // holds a '/', which would make a nested path, so it becomes '_'.
        folder = std::string(temp) + "qv_scribe_" + std::to_string(GetCurrentProcessId()) + "_" + info->name();
        for (char& c : folder) {
            if (c == '/') c = '_';
        }
        CreateDirectoryA(folder.c_str(), nullptr);
        // Saved before the change so TearDown can return to it; if the assertion below fails,
        // module stays null and TearDown skips the shutdown call.
        GetCurrentDirectoryA(MAX_PATH, previous);
        ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
        module = LoadLibraryA(GetParam());
        ASSERT_NE(module, nullptr) << "cannot load " << GetParam() << " error " << GetLastError();
    }

    void TearDown() override {
        if (module) {
            // Looked up inside the module, so it must run before FreeLibrary unmaps it.
            call<int32_t>("qv_scribe_shutdown");
            FreeLibrary(module);
        }
        SetCurrentDirectoryA(previous);
        // Runs after the directory is restored, because Windows will not remove a process's
        // current directory.
        removeFolder(folder);
    }

    // Depth-first: deletes files, recurses into subfolders, skips "." and "..", and ignores every
    // failure.
    static void removeFolder(const std::string& path) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = found.cFileName;
                if (name == "." || name == "..") continue;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) removeFolder(path + "\\" + name);
                else DeleteFileA((path + "\\" + name).c_str());
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(path.c_str());
    }

    template <typename Result, typename... Args>
    Result call(const char* name, Args... args) {
        // The signature comes from Result and the argument types as passed, so a caller must pass
        // exactly the exported types, such as int32_t rather than a wider integer.
        auto function = reinterpret_cast<Result (*)(Args...)>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
        EXPECT_NE(reinterpret_cast<void*>(function), nullptr) << name;
        // A missing export records a failure and yields a value-initialised Result, which is 0 for
        // int32_t.
        return function ? function(args...) : Result();
    }

    std::string path(const std::string& name) const { return folder + "\\" + name; }

    void handoff(const std::string& modelPath, uint64_t size, const std::string& check, const std::string& language = "en",
                 const std::string& device = "", const std::string& threads = "2") {
        // Six CRLF-ended lines in this order: model path, byte size, digest, language, device
        // (empty by default), threads.
        writeFile("qv_scribe_config.tmp",
                  modelPath + "\r\n" + std::to_string(size) + "\r\n" + check + "\r\n" + language + "\r\n" + device + "\r\n" + threads + "\r\n");
    }

    int32_t state() { return call<int32_t>("qv_scribe_state"); }

    // The state once it is one of the settled ones given; -99 on time-out (generous).
    int32_t settle(std::initializer_list<int32_t> wanted, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const int32_t now = state();
            for (int32_t w : wanted) {
                if (now == w) return now;
            }
            Sleep(2);
        }
        return -99;
    }

    // Read the way the game reads it: size, words of four little-endian characters, Base64.
    std::string result() {
        const int32_t size = call<int32_t>("qv_scribe_result_size");
        std::string text;
        // Reads ceil(size/4) words: size 10 reads words 0, 1 and 2, giving 12 characters, and the
        // resize below trims them to 10.
        for (int32_t i = 0; i * 4 < size; ++i) {
            const uint32_t word = static_cast<uint32_t>(call<int32_t>("qv_scribe_result_word", i));
            for (int b = 0; b < 4; ++b) text += static_cast<char>(word >> (8 * b) & 0xff);
        }
        text.resize(static_cast<size_t>(size));
        return base64Decode(text);
    }

    // Prepares the stand-in model; true when it loaded.
    bool prepareModel(const std::string& language = "en", const std::string& threads = "2") {
        writeFile(path("model.bin"), kModelBytes);
        // writeFile gets the array as a string, which stops at the terminating NUL, so the size
        // given is sizeof minus that one byte.
        handoff(path("model.bin"), sizeof kModelBytes - 1, kModelDigest, language, "", threads);
        if (call<int32_t>("qv_scribe_prepare") != 0) return false;
        // -1 counts as the settled failure; success also needs qv_scribe_loaded to report 1.
        return settle({0, -1}) == 0 && call<int32_t>("qv_scribe_loaded") == 1;
    }

    std::string folder;
    char previous[MAX_PATH] = {};
    HMODULE module = nullptr;
};

}  // namespace scribe_test
