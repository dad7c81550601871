#pragma once
// Requests to the Linux-side helper of with_audio.sh, which plays into the null sink.

#include "scribe_dll.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace scribe_test {

// The helper's folder as a Windows path; empty when not run through with_audio.sh.
inline std::string controlFolder() {
    const char* linux = getenv("QV_SCRIBE_AUDIO_CONTROL");
    if (!linux) return {};
    std::string folder = std::string("Z:") + linux;
    for (char& c : folder) {
        if (c == '/') c = '\\';
    }
    return folder;
}

// Asks the Linux-side helper to play or stop; true once it acknowledged.
inline bool audioRequest(const std::string& request) {
    static int counter = 0;
    const std::string folder = controlFolder();
    const std::string name = folder + "\\" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
    writeFile(name + ".tmp", request + "\n");
    if (!MoveFileA((name + ".tmp").c_str(), (name + ".req").c_str())) return false;
    for (int i = 0; i < 3000; ++i) {
        if (GetFileAttributesA((name + ".ok").c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileA((name + ".ok").c_str());
            return true;
        }
        Sleep(5);
    }
    return false;
}

}  // namespace scribe_test
