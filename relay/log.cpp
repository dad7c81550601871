/*
 * Keeps one log file for all threads: startLog stores its path under gLogLock, truncates the file
 * and writes the heading, and logMessage appends each line under the same lock. Each call opens
 * and closes the file itself, so no handle stays open between calls. A line logged before startLog
 * has set a path is dropped. logLine formats printf-style text and passes it on to logMessage.
 */
#include "log.h"

#include <windows.h>

#include <cstdarg>
#include <mutex>

#include "common/unique_handle.h"

#include "text.h"

namespace relay {
namespace {

std::wstring gLogPath;
// Both the watcher and the listener log; the lock keeps their lines whole.
std::mutex gLogLock;

// The byte count and the result are ignored, so a failed or short write is not retried.
void writeAll(HANDLE file, std::string_view bytes) {
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

void startLog(const std::wstring& logPath, std::string_view programFolder) {
    std::lock_guard lock(gLogLock);
    gLogPath = logPath;
    qv::UniqueHandle file(CreateFileW(gLogPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    std::string heading = "streamgate starting\nlib_dir: ";
    heading.append(programFolder).append("\n");
    writeAll(file.get(), heading);
}

void logMessage(std::string_view message) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    // The time stamp is formatted before the lock is taken, so the lock is held only while the
    // file is written.
    std::string line = formatText("[%02d:%02d:%02d] ", now.wHour, now.wMinute, now.wSecond);
    line.append(message).push_back('\n');
    std::lock_guard lock(gLogLock);
    if (gLogPath.empty()) return;
    // The share flags let readers, and even a delete, go on while a line is appended.
    qv::UniqueHandle file(CreateFileW(gLogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    writeAll(file.get(), line);
}

void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatTextV(format, args);
    va_end(args);
    logMessage(message);
}

}  // namespace relay
