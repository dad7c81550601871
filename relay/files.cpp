/*
 * Resolves the program folder from the executable's own path and takes its parent as the tool
 * folder. Every other method builds its path by appending a bare name to the program folder, so
 * locate must succeed first. Until then the folder is empty, and a path becomes a backslash plus
 * the name. Writes go to a temporary name and are renamed over the target, so a reader never sees
 * a partial file. Reads are capped in size. FolderChanges wraps a change notification so that the
 * relay's waits can wake early.
 */
#include "files.h"

#include <windows.h>

#include <vector>

#include "common/unique_handle.h"
#include "common/utf16.h"

#include "log.h"
#include "os_calls.h"
#include "wide.h"

namespace relay {
namespace {

// 20 tries 50 ms apart give a dying ffmpeg about a second to release the file.
constexpr int kStreamDeleteTries = 20;
constexpr DWORD kStreamDeletePauseMs = 50;
// FILETIME counts 100 ns units, so one second is 10,000,000 of them.
constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;

// Joins the two 32-bit halves into one 64-bit count.
uint64_t fileTimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

bool ProgramFiles::locate() {
    // 32768 wide characters is the longest path Windows allows.
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length equal to the buffer size means the path was cut short.
    if (length == 0 || length >= buffer.size()) return false;
    std::wstring exePath(buffer.data(), length);
    size_t cut = exePath.find_last_of(L'\\');
    if (cut == std::wstring::npos) return false;
    programFolderWide_ = exePath.substr(0, cut);
    size_t parentCut = programFolderWide_.find_last_of(L'\\');
    // For "C:\Games\relay\relay.exe" this gives the program folder "C:\Games\relay" and the tool
    // folder "C:\Games". For "C:\relay\relay.exe" it gives "C:", which the next line turns into
    // "C:\".
    toolFolderWide_ = parentCut == std::wstring::npos ? programFolderWide_ : programFolderWide_.substr(0, parentCut);
    // A drive root ("C:") needs its backslash to name the folder rather than the drive's current folder.
    if (toolFolderWide_.size() == 2 && toolFolderWide_[1] == L':') toolFolderWide_.push_back(L'\\');
    // The UTF-8 copy serves the narrow paths built for command lines and log lines.
    programFolder_ = qv::utf16ToUtf8(programFolderWide_);
    return true;
}

std::string ProgramFiles::programPath(std::string_view name) const {
    std::string path = programFolder_;
    path.push_back('\\');
    path.append(name);
    return path;
}

std::wstring ProgramFiles::programPathWide(std::string_view name) const {
    return programFolderWide_ + L"\\" + toWide(name);
}

std::string ProgramFiles::toolPath(std::string_view name) const { return programPath(name) + ".exe"; }

bool ProgramFiles::exists(std::string_view name) const {
    // Anything with attributes counts as existing, a folder of that name too.
    return GetFileAttributesW(programPathWide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ProgramFiles::remove(std::string_view name) const {
    if (os::deleteFile(programPathWide(name).c_str())) return true;
    const DWORD error = GetLastError();
    // A file that was never there counts as removed.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    // Sets the error again so the caller reads the delete's code, as the header promises.
    SetLastError(error);
    return false;
}

namespace {

constexpr DWORD kRewritePauseMs = 50;

// One attempt of a whole-file write; the system's error code on failure, else 0.
DWORD writeThroughTemporary(const std::wstring& path, std::string_view bytes) {
    // For example "yt_ready.txt" is written first as "yt_ready.txt.writing".
    const std::wstring temporary = path + toWide(kWritingSuffix);
    {
        // No sharing keeps anyone else out of the temporary file while it is written;
        // CREATE_ALWAYS empties a leftover one.
        qv::UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return GetLastError();
        DWORD written = 0;
        // A short write counts as a failure, just like a failed call.
        if (!os::writeFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written) ||
            written != bytes.size()) {
            DWORD error = GetLastError();
            file.reset();
            DeleteFileW(temporary.c_str());
            // A short write can leave no system error, so ERROR_WRITE_FAULT stands in and 0 keeps
            // meaning success.
            return error ? error : ERROR_WRITE_FAULT;
        }
    }
    // The handle closed when the block ended; renaming a file still held open without sharing
    // would fail.
    if (!os::moveFile(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD error = GetLastError();
        // A failed rename removes the temporary file so that no stale copy is left behind.
        DeleteFileW(temporary.c_str());
        return error;
    }
    return 0;
}

}  // namespace

DWORD ProgramFiles::writeOnce(std::string_view name, std::string_view bytes) const {
    return writeThroughTemporary(programPathWide(name), bytes);
}

bool ProgramFiles::write(std::string_view name, std::string_view bytes) const {
    const std::wstring path = programPathWide(name);
    DWORD error = writeThroughTemporary(path, bytes);
    if (error == 0) return true;
    // The game may hold the file open for a moment while it reads it.
    logLine("could not write %s (%lu), trying once more", std::string(name).c_str(), error);
    // One retry, 50 ms later; a second failure is logged and reported as false.
    Sleep(kRewritePauseMs);
    error = writeThroughTemporary(path, bytes);
    if (error == 0) return true;
    logLine("could not write %s: %lu", std::string(name).c_str(), error);
    return false;
}

bool ProgramFiles::claim(std::string_view name, std::string_view claimedName) const {
    // MOVEFILE_REPLACE_EXISTING lets a new claim overwrite an earlier claimed file.
    return os::moveFile(programPathWide(name).c_str(), programPathWide(claimedName).c_str(),
                        MOVEFILE_REPLACE_EXISTING, os::Seam::Claim) != 0;
}

FolderChanges::FolderChanges(const std::wstring& folder, DWORD filter)
    : notification_(FindFirstChangeNotificationW(folder.c_str(), FALSE, filter)) {}

void FolderChanges::wait(DWORD milliseconds, HANDLE alsoEnds) {
    HANDLE handles[2];
    DWORD count = 0;
    if (notification_) handles[count++] = notification_.get();
    if (alsoEnds) handles[count++] = alsoEnds;
    if (count == 0) {
        Sleep(milliseconds);
        return;
    }
    // The notification, when there is one, is always handle 0. When it is missing, WAIT_OBJECT_0
    // means the process ended, and the check below skips the re-arm.
    DWORD woke = WaitForMultipleObjects(count, handles, FALSE, milliseconds);
    if (notification_ && woke == WAIT_OBJECT_0 && !FindNextChangeNotification(notification_.get())) {
        // A notification that cannot be re-armed would wake every wait at once.
        notification_.reset();
    }
}

namespace {

std::string readAtMost(HANDLE file, size_t maxBytes, bool* whole) {
    std::string content;
    char chunk[8192];
    DWORD got = 0;
    // Reads in 8 KiB chunks while the content has not passed maxBytes. With a limit of 10,000, a
    // 10,000-byte file reads 8,192, then 1,808, then 0 bytes and stays whole. A 10,001-byte file
    // passes the limit, is cut to 10,000 bytes and reported as not whole.
    while (content.size() <= maxBytes && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        content.append(chunk, got);
    }
    if (content.size() > maxBytes) {
        content.resize(maxBytes);
        if (whole) *whole = false;
    }
    return content;
}

}  // namespace

std::string ProgramFiles::read(std::string_view name, size_t maxBytes, bool* whole) const {
    if (whole) *whole = true;
    qv::UniqueHandle file(CreateFileW(programPathWide(name).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // A missing or unopenable file reads as empty, with whole left true.
    if (!file) return {};
    return readAtMost(file.get(), maxBytes, whole);
}

bool ProgramFiles::readFinished(std::string_view name, size_t maxBytes, std::string& text, bool& whole) const {
    whole = true;
    text.clear();
    // Not sharing the file's writing makes the open fail while anyone has it open to write.
    qv::UniqueHandle file(CreateFileW(programPathWide(name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only a sharing violation, a writer still at work, gives false. Any other failure, a missing
    // file among them, gives true with empty text.
    if (!file) return GetLastError() != ERROR_SHARING_VIOLATION;
    text = readAtMost(file.get(), maxBytes, &whole);
    return true;
}

int64_t ProgramFiles::size(std::string_view name) const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A missing file, or attributes that cannot be read, gives a size of 0.
    if (!os::fileAttributes(programPathWide(name).c_str(), &data, os::Seam::Size)) return 0;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int64_t ProgramFiles::ageSeconds(std::string_view name) const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(programPathWide(name).c_str(), GetFileExInfoStandard, &data)) return -1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t nowValue = fileTimeValue(now);
    uint64_t written = fileTimeValue(data.ftLastWriteTime);
    // A write time in the future, from clock skew, counts as just written.
    if (written >= nowValue) return 0;
    // Integer division drops the fraction: 30.9 s gives 30. Against heartbeatLost's "> 30", a file
    // is lost only from 31 whole seconds on.
    return static_cast<int64_t>((nowValue - written) / kFileTimeTicksPerSecond);
}

void ProgramFiles::deleteStreamFile() const {
    const std::wstring path = programPathWide(kStreamFileName);
    for (int attempt = 0; attempt < kStreamDeleteTries; ++attempt) {
        if (os::deleteFile(path.c_str())) return;
        DWORD error = GetLastError();
        // A missing file or folder means there is nothing to delete.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
        Sleep(kStreamDeletePauseMs);
    }
    // After the last try the failure is only logged; the caller goes on regardless.
    logLine("could not delete %s", programPath(kStreamFileName).c_str());
}

}  // namespace relay
