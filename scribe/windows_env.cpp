#include "windows_env.h"

#include "model_file.h"

#include "common/unique_handle.h"
#include "common/utf16.h"

#include <windows.h>

#include <stdexcept>

namespace scribe {
namespace {

// Six short lines; anything longer than this is not a hand-off file the game wrote.
constexpr DWORD kHandoffLimit = 1 << 20;

class Win32Thread : public WorkerThread {
public:
    explicit Win32Thread(HANDLE thread) : thread_(thread) {}
    bool waitFor(std::chrono::milliseconds limit) override {
        if (isCallingThread()) return false;
        return WaitForSingleObject(thread_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }
    void join() override {
        if (!isCallingThread()) WaitForSingleObject(thread_.get(), INFINITE);
    }

private:
    // A thread's own handle is signalled only once it has ended: waiting on it from the
    // thread itself never returns.
    bool isCallingThread() const { return GetThreadId(thread_.get()) == GetCurrentThreadId(); }

    qv::UniqueHandle thread_;
};

struct ThreadStart {
    std::function<void()> body;
    HMODULE module;
};

// The thread holds a reference to this library from before it starts until its very
// end: a game that unloads the library while the worker or a microphone stream runs, or
// after a shutdown that left a worker finishing a recogniser step, never unmaps code that
// the thread still returns into.
DWORD WINAPI threadEntry(void* parameter) {
    ThreadStart* start = static_cast<ThreadStart*>(parameter);
    const HMODULE module = start->module;
    try {
        start->body();
    } catch (...) {
    }
    delete start;
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

std::unique_ptr<WorkerThread> WindowsEnv::startThread(std::function<void()> body) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&threadEntry),
                            &module)) {
        throw std::runtime_error("no reference to the library");
    }
    auto* start = new (std::nothrow) ThreadStart{std::move(body), module};
    HANDLE thread = start ? CreateThread(nullptr, 0, threadEntry, start, 0, nullptr) : nullptr;
    if (!thread) {
        delete start;
        FreeLibrary(module);
        throw std::runtime_error("the worker thread did not start");
    }
    return std::make_unique<Win32Thread>(thread);
}

void WindowsEnv::wakeWorker() {
    if (wake_) SetEvent(wake_.get());
}

void WindowsEnv::waitForWake(std::chrono::milliseconds limit) {
    const DWORD ms = static_cast<DWORD>(limit.count());
    if (wake_) WaitForSingleObject(wake_.get(), ms);
    else Sleep(ms);
}

std::optional<FileStamp> WindowsEnv::modelStamp(const std::string& path) {
    const std::wstring wide = qv::utf8ToUtf16(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    FileStamp stamp;
    stamp.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.writeTime = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return stamp;
}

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

void WindowsEnv::restoreRecognizerLog() { restoreWhisperLog(); }

std::string WindowsEnv::checkModel(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) {
    return checkModelFile(settings, generation, v);
}

std::string WindowsEnv::appendPiece(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) {
    return appendModelPiece(settings, generation, v);
}

}  // namespace scribe
