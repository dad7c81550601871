#include "children.h"

#include <memory>
#include <vector>

#include "common/utf16.h"

#include "log.h"
#include "os_calls.h"

namespace relay {
namespace {

constexpr int kCaptureOpenTries = 40;
constexpr DWORD kCaptureOpenPauseMs = 50;
constexpr DWORD kTerminateWaitMs = 2000;
constexpr DWORD kTerminatePollMs = 10;

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// Owner of the attribute list that narrows inheritance to the given handles.
class AttributeList {
public:
    explicit AttributeList(std::vector<HANDLE>& handles) {
        SIZE_T bytes = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
        storage_.resize(bytes);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &bytes)) {
            list_ = nullptr;
            return;
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends every process in it once its last handle closes, which is also what
// happens to a run when the relay itself dies.
qv::UniqueHandle createKillOnCloseJob() {
    qv::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
    return job;
}

}  // namespace

void endToolRun(ToolRun& run) {
    if (run.job) TerminateJobObject(run.job.get(), 0);
    if (run.process) TerminateProcess(run.process.get(), 0);
    // Termination completes asynchronously; wait until the job holds no process.
    const ULONGLONG startTick = GetTickCount64();
    while (run.job && GetTickCount64() - startTick < kTerminateWaitMs) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!QueryInformationJobObject(run.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                       sizeof accounting, nullptr) ||
            accounting.ActiveProcesses == 0) {
            break;
        }
        Sleep(kTerminatePollMs);
    }
    if (run.process) WaitForSingleObject(run.process.get(), kTerminateWaitMs);
    run.process.reset();
    run.job.reset();
}

ToolRun ChildProcesses::start(std::string_view commandLine, const std::wstring& workingFolder, HANDLE input,
                              HANDLE output, HANDLE error) {
    // Command lines are UTF-8 throughout (the watcher converts each request part on its
    // own): a stray byte from a tool's output becomes U+FFFD where it stands instead of
    // sending the whole line, program folder and all, through the ANSI code page.
    std::wstring writable = qv::utf8ToUtf16(commandLine);
    writable.push_back(L'\0');

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;

    // Only the handles meant for this child are inherited: a socket accepted on the
    // listener thread at the same moment must never end up held by a tool.
    std::vector<HANDLE> inherited;
    for (HANDLE handle : {input, output, error}) {
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
        bool seen = false;
        for (HANDLE other : inherited) seen = seen || other == handle;
        if (!seen) inherited.push_back(handle);
    }
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    BOOL inherit = FALSE;
    std::unique_ptr<AttributeList> attributes;
    if (!inherited.empty()) {
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = error;
        inherit = TRUE;
        attributes = std::make_unique<AttributeList>(inherited);
        if (attributes->get()) {
            startup.lpAttributeList = attributes->get();
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }

    // The job exists before the process, and the process joins it before its first
    // instruction, so nothing it starts can escape the job.
    ToolRun run;
    run.job = createKillOnCloseJob();
    PROCESS_INFORMATION info{};
    if (!os::createProcess(writable.data(), inherit, flags, workingFolder.empty() ? nullptr : workingFolder.c_str(),
                           &startup.StartupInfo, &info)) {
        logLine("CreateProcess failed: %lu", GetLastError());
        return {};
    }
    run.process.reset(info.hProcess);
    qv::UniqueHandle thread(info.hThread);
    if (run.job && !AssignProcessToJobObject(run.job.get(), run.process.get())) {
        logLine("could not put a tool into its job: %lu", GetLastError());
        run.job.reset();
    }
    ResumeThread(thread.get());
    return run;
}

void ChildProcesses::startUntracked(std::string_view commandLine, const std::wstring& workingFolder) {
    ToolRun run = start(commandLine, workingFolder, nullptr, nullptr, nullptr);
    if (!run) return;
    // Runs that have ended are dropped here, so the list stays as short as the runs alive.
    std::vector<ToolRun> alive;
    for (ToolRun& other : untracked_) {
        if (!processEnded(other.process.get())) alive.push_back(std::move(other));
    }
    alive.push_back(std::move(run));
    untracked_ = std::move(alive);
}

void ChildProcesses::trackYtdlp(ToolRun run) {
    std::lock_guard lock(processLock_);
    ytdlp_ = std::move(run);
}

void ChildProcesses::trackFfmpeg(ToolRun run) {
    std::lock_guard lock(processLock_);
    ffmpeg_ = std::move(run);
}

void ChildProcesses::stopAll() {
    ToolRun ended[2];
    {
        std::lock_guard lock(processLock_);
        ended[0] = std::move(ytdlp_);
        ended[1] = std::move(ffmpeg_);
    }
    // The next step deletes or reopens the files these processes wrote (never waited
    // for under the lock).
    for (ToolRun& run : ended) endToolRun(run);
}

void ChildProcesses::endAll() {
    stopAll();
    for (ToolRun& run : untracked_) endToolRun(run);
    untracked_.clear();
}

HANDLE ChildProcesses::ytdlp() {
    std::lock_guard lock(processLock_);
    return ytdlp_.process.get();
}

HANDLE ChildProcesses::ffmpeg() {
    std::lock_guard lock(processLock_);
    return ffmpeg_.process.get();
}

bool processEnded(HANDLE process) { return os::waitProcess(process, 0) != WAIT_TIMEOUT; }

qv::UniqueHandle openNullDevice() {
    SECURITY_ATTRIBUTES attributes = inheritable();
    return qv::UniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &attributes, OPEN_EXISTING, 0, nullptr));
}

qv::UniqueHandle openCaptureFile(const std::wstring& path) {
    SECURITY_ATTRIBUTES attributes = inheritable();
    // The previous tool's inherited copy can outlive its process for a moment (seen under
    // Wine), so write sharing is allowed and a sharing clash is waited out briefly.
    DWORD lastError = 0;
    for (int attempt = 0; attempt < kCaptureOpenTries; ++attempt) {
        qv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return file;
        lastError = GetLastError();
        Sleep(kCaptureOpenPauseMs);
    }
    logLine("could not open %s to write: %lu", qv::utf16ToUtf8(path).c_str(), lastError);
    return {};
}

}  // namespace relay
