#include "windows_env.h"

#include "model_file.h"

#include "common/unique_handle.h"

#include <windows.h>

namespace scribe {
namespace {

// Six short lines; anything longer than this is not a hand-off file the game wrote.
constexpr DWORD kHandoffLimit = 1 << 20;

}  // namespace

HandoffRead WindowsEnv::readHandoff() {
    HandoffRead read;
    qv::UniqueHandle file(CreateFileW(L"qv_scribe_config.tmp", GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        read.status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? HandoffRead::Missing
                                                                                      : HandoffRead::Failed;
        return read;
    }
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            read.status = HandoffRead::Failed;
            return read;
        }
        if (got == 0) break;
        read.bytes.append(chunk, got);
        if (read.bytes.size() > kHandoffLimit) break;
    }
    read.status = HandoffRead::Read;
    return read;
}

int WindowsEnv::logicalProcessors() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

void WindowsEnv::silenceRecognizerLog() { silenceWhisperLog(); }

std::string WindowsEnv::checkModel(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) {
    return checkModelFile(settings, generation, v);
}

std::string WindowsEnv::appendPiece(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) {
    return appendModelPiece(settings, generation, v);
}

}  // namespace scribe
