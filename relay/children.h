#pragma once
// Starting yt-dlp and ffmpeg hidden inside a kill-on-close job, keeping track of the two
// that belong to the current fetch, and ending them on demand.

#include <windows.h>

#include <mutex>
#include <string_view>

#include "win_handle.h"

namespace relay {

class ChildProcesses {
public:
    // Creates the job whose closing ends every child; without one children run unjobbed.
    void createJob();
    // Closing the job ends every child still alive.
    void closeJob() { job_.reset(); }

    // `workingFolder` is the tool folder. Null standard handles mean none is passed.
    UniqueHandle start(std::string_view commandLine, const std::wstring& workingFolder, HANDLE input, HANDLE output,
                       HANDLE error);

    void trackYtdlp(UniqueHandle process);
    void trackFfmpeg(UniqueHandle process);
    // Terminates and forgets both tracked processes; harmless when they already ended.
    void stopAll();

    // Raw handles stay valid until stopAll, which only the watcher calls while it runs.
    HANDLE ytdlp();
    HANDLE ffmpeg();

private:
    UniqueHandle job_;
    std::mutex processLock_;
    UniqueHandle ytdlp_;
    UniqueHandle ffmpeg_;
};

// True when the process has ended or cannot be asked.
bool processEnded(HANDLE process);

// Standard handles for a child, all inheritable.
UniqueHandle openNullDevice();
// Created or truncated, write access; others may read, write and delete it meanwhile.
// Logs and returns an invalid handle when it cannot be opened within 2 s.
UniqueHandle openCaptureFile(const std::wstring& path);

}  // namespace relay
