#pragma once
// Files of the program folder, all named by their bare names.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// Far more than any control file or tool output the relay reads back holds.
inline constexpr size_t kReadLimitBytes = 1024 * 1024;

class ProgramFiles {
public:
    // Finds the program folder (the executable's) and the tool folder (its parent).
    bool locate();

    const std::string& programFolder() const { return programFolder_; }
    const std::wstring& toolFolderWide() const { return toolFolderWide_; }

    std::string programPath(std::string_view name) const;
    std::wstring programPathWide(std::string_view name) const;
    // The full path of a tool that lies in the program folder, "<folder>\<name>.exe".
    std::string toolPath(std::string_view name) const;

    bool exists(std::string_view name) const;
    void remove(std::string_view name) const;
    void write(std::string_view name, std::string_view bytes) const;
    // At most `maxBytes` of the file; `whole` tells whether that was all of it. The game or
    // a tool may leave a file of any size, and reading one whole could exhaust memory.
    std::string read(std::string_view name, size_t maxBytes = kReadLimitBytes, bool* whole = nullptr) const;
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

// The relay's own files, removed at start-up and again at shut-down.
inline constexpr std::string_view kWorkingFiles[] = {
    "yt_port.txt",      "yt_ready.txt",      "yt_request.txt",    "yt_stop.txt",     "yt_quit.txt",
    "yt_error.txt",     "yt_update.txt",     "yt_info.txt",       "yt_resolved.tmp", "yt_ytdlp_err.txt",
    "yt_ffmpeg_err.txt", "yt_resolve.bat",   "yt_ffmpeg.bat",     "ytdlp_update.bat", "ytdlp_audio.m4a",
    "ytdlp_ap.m4a",     "ffmpeg_stderr.log", "yt_stream.mp3",     "yt_cookies_relay.txt",
};

}  // namespace relay
