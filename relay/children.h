#pragma once
// Starting yt-dlp and ffmpeg hidden, each run inside its own kill-on-close job, keeping
// track of the two that belong to the current fetch, and ending them on demand.

#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_handle.h"

namespace relay {

// One tool run: the process the relay started and the kill-on-close job that holds it
// and every process it starts in turn. yt-dlp on Windows is a launcher that starts its
// real worker with the same standard handles, so ending the launcher alone would leave
// the worker writing into the next run's files; ending the job ends both.
struct ToolRun {
    qv::UniqueHandle job;
    qv::UniqueHandle process;
    explicit operator bool() const { return process.valid(); }
};

// Terminates every process of the run and gives them a moment to be gone, so the files
// they wrote can be deleted or reopened; then closes the run. Harmless on an empty run.
void endToolRun(ToolRun& run);

class ChildProcesses {
public:
    // `workingFolder` is the tool folder. Null standard handles mean none is passed.
    ToolRun start(std::string_view commandLine, const std::wstring& workingFolder, HANDLE input, HANDLE output,
                  HANDLE error);
    // Starts a run that nobody waits for; it runs to its own end, or ends with the relay.
    void startUntracked(std::string_view commandLine, const std::wstring& workingFolder);

    void trackYtdlp(ToolRun run);
    void trackFfmpeg(ToolRun run);
    // Ends and forgets both tracked runs; harmless when they already ended.
    void stopAll();
    // Ends every run, the untracked ones too.
    void endAll();

    // Raw handles stay valid until stopAll, which only the watcher calls while it runs.
    HANDLE ytdlp();
    HANDLE ffmpeg();

private:
    std::mutex processLock_;
    ToolRun ytdlp_;
    ToolRun ffmpeg_;
    std::vector<ToolRun> untracked_;  // watcher thread, then the main thread after it ended
};

// True when the process has ended or cannot be asked.
bool processEnded(HANDLE process);

// Standard handles for a child, all inheritable.
qv::UniqueHandle openNullDevice();
// Created or truncated, write access; others may read, write and delete it meanwhile.
// Logs and returns an invalid handle when it cannot be opened within 2 s.
qv::UniqueHandle openCaptureFile(const std::wstring& path);

}  // namespace relay
