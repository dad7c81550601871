#pragma once
// Files of the program folder, all named by their bare names.

#include <cstdint>
#include <string>
#include <string_view>

#include <windows.h>

#include "common/unique_handle.h"

namespace relay {

// Far more than any control file or tool output the relay reads back holds.
inline constexpr size_t kReadLimitBytes = 1024 * 1024;

class ProgramFiles {
public:
    // Finds the program folder (the executable's) and the tool folder (its parent).
    bool locate();

    const std::string& programFolder() const { return programFolder_; }
    const std::wstring& programFolderWide() const { return programFolderWide_; }
    const std::wstring& toolFolderWide() const { return toolFolderWide_; }

    std::string programPath(std::string_view name) const;
    std::wstring programPathWide(std::string_view name) const;
    // The full path of a tool that lies in the program folder, "<folder>\<name>.exe".
    std::string toolPath(std::string_view name) const;

    bool exists(std::string_view name) const;
    // True when the file is gone (removed, or there was none); else the system's error
    // code is left in GetLastError.
    bool remove(std::string_view name) const;
    // Writes the file whole: the bytes go to a temporary name that then replaces the file,
    // so a reader sees the old content or the new, never an empty or partial file. A
    // failure is logged and the write tried once more; false when that failed too.
    bool write(std::string_view name, std::string_view bytes) const;
    // One attempt of the whole-file write, silent: 0, or the system's error code.
    DWORD writeOnce(std::string_view name, std::string_view bytes) const;
    // Renames `name` to the private `claimedName`, replacing it. Fails while the writer
    // still holds the file without sharing its deletion, i.e. while it is being written.
    bool claim(std::string_view name, std::string_view claimedName) const;
    // At most `maxBytes` of the file; `whole` tells whether that was all of it. The game or
    // a tool may leave a file of any size, and reading one whole could exhaust memory.
    std::string read(std::string_view name, size_t maxBytes = kReadLimitBytes, bool* whole = nullptr) const;
    // The same, but only once no one has the file open to write: false, with nothing read,
    // while a writer that shares the file's deletion (renamed from under it) is still at it.
    bool readFinished(std::string_view name, size_t maxBytes, std::string& text, bool& whole) const;
    int64_t size(std::string_view name) const;  // 0 when missing
    // Seconds since the last write, 0 when that lies in the future; -1 when missing.
    int64_t ageSeconds(std::string_view name) const;

    // Up to 20 tries, 50 ms apart; the stream file may still be held by a dying ffmpeg.
    void deleteStreamFile() const;

private:
    std::string programFolder_;
    std::wstring programFolderWide_;
    std::wstring toolFolderWide_;
};

inline constexpr std::string_view kStreamFileName = "yt_stream.mp3";

// The suffix of the temporary name a whole-file write goes through first.
inline constexpr std::string_view kWritingSuffix = ".writing";
// Where a request is moved before it is read.
inline constexpr std::string_view kClaimedRequestName = "yt_request.claimed";

struct ChangeNotificationTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static bool isValid(Value value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void close(Value value) { FindCloseChangeNotification(value); }
};

// Wakes a waiting thread when something changes in the program folder; without a
// notification (the folder cannot be watched) a wait is a plain sleep.
class FolderChanges {
public:
    FolderChanges(const std::wstring& folder, DWORD filter);
    // Waits until a change or until `milliseconds` passed, and re-arms the notification.
    // With `alsoEnds`, returns when that process ends too.
    void wait(DWORD milliseconds, HANDLE alsoEnds = nullptr);

private:
    qv::UniqueResource<ChangeNotificationTraits> notification_;
};

// The relay's own files, removed at start-up and again at shut-down.
inline constexpr std::string_view kWorkingFiles[] = {
    "yt_port.txt",      "yt_ready.txt",      "yt_request.txt",    "yt_stop.txt",     "yt_quit.txt",
    "yt_error.txt",     "yt_update.txt",     "yt_info.txt",       "yt_resolved.tmp", "yt_ytdlp_err.txt",
    "yt_ffmpeg_err.txt", "yt_resolve.bat",   "yt_ffmpeg.bat",     "ytdlp_update.bat", "ytdlp_audio.m4a",
    "ytdlp_ap.m4a",     "ffmpeg_stderr.log", "yt_stream.mp3",     "yt_cookies_relay.txt",
    // The relay's own temporary names.
    "yt_request.claimed", "yt_port.txt.writing", "yt_ready.txt.writing", "yt_error.txt.writing",
    "yt_cache.txt.writing",
};

}  // namespace relay
