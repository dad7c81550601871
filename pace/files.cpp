/*
 * Implements the module's file access: openFile tries the name as strict UTF-8 through the wide
 * open, then as a narrow name, and WindowsSaveFiles performs each OS step of a save on wide paths,
 * turning failures into Windows error codes. savePathReadings builds the candidate full paths for
 * one name, and ReplacingFile hands them in order to SafeSave until one names a folder that
 * exists. WindowsSaveFiles holds one open handle in file_: create fills it, write and flush use
 * it, and close releases it.
 */
#include "files.h"

#include <windows.h>

#include "common/utf16.h"

namespace pace {

UniqueFile openFile(const std::string& name, const char* mode) {
  const std::wstring wideName = qv::strictUtf8ToUtf16(name);
  // When the strict conversion gives nothing, only the narrow open in the process code page is
  // tried.
  if (!wideName.empty()) {
    const std::wstring wideMode = qv::utf8ToUtf16(mode);
    if (std::FILE* file = _wfopen(wideName.c_str(), wideMode.c_str())) return UniqueFile(file);
  }
  // Also reached when the wide open fails, so a valid UTF-8 name that misses is tried once more as
  // code-page text.
  return UniqueFile(std::fopen(name.c_str(), mode));
}

std::optional<std::string> readSmallFile(const std::string& name, std::size_t maxBytes) {
  UniqueFile file = openFile(name, "rb");
  if (!file) return std::nullopt;
  // A single fread of at most maxBytes, then a shrink to what was read: a short file gives a
  // shorter string, and bytes past maxBytes are dropped without notice.
  std::string bytes(maxBytes, '\0');
  bytes.resize(std::fread(bytes.data(), 1, maxBytes, file.get()));
  return bytes;
}

std::uint32_t WindowsSaveFiles::processId() { return GetCurrentProcessId(); }

bool WindowsSaveFiles::processRunning(std::uint32_t processId) {
  qv::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId));
  // Only "no such process" says it is gone; refused access means it runs.
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
  // A zero timeout only polls; a signalled process handle means the process has exited.
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::vector<std::wstring> WindowsSaveFiles::list(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  // FindExInfoBasic leaves out the short 8.3 names, which are never used here.
  HANDLE search = FindFirstFileExW((folder + pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
  // A missing folder or no match gives an empty list rather than an error.
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

namespace {

// GetLastError may still be 0 after a failed call; the fallback keeps such a failure from
// returning 0.
SystemError lastErrorOr(SystemError fallback) {
  const DWORD error = GetLastError();
  return error != 0 ? error : fallback;
}

}  // namespace

SystemError WindowsSaveFiles::remove(const std::wstring& path) {
  return DeleteFileW(path.c_str()) ? kSystemOk : lastErrorOr(kSystemAccessDenied);
}

bool WindowsSaveFiles::lastWriteTime(const std::wstring& path, std::uint64_t* ticks) {
  // Read from the file itself: a directory listing may show a stale time for a file
  // that is open for writing.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  *ticks = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return true;
}

SystemError WindowsSaveFiles::create(const std::wstring& path) {
  // CREATE_NEW fails when the path already exists, and share mode 0 keeps every other opener out
  // until close.
  file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  return file_ ? kSystemOk : lastErrorOr(kSystemAccessDenied);
}

SystemError WindowsSaveFiles::write(const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    // WriteFile takes a DWORD count, so large buffers go in 1 GiB pieces: 3 GiB takes three calls.
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(file_.get(), next, chunk, &written, nullptr)) return lastErrorOr(kSystemWriteFault);
    // A successful call that wrote nothing would otherwise loop forever.
    if (written == 0) return kSystemWriteFault;
    next += written;
    count -= written;
  }
  return kSystemOk;
}

SystemError WindowsSaveFiles::flush() {
  return FlushFileBuffers(file_.get()) ? kSystemOk : lastErrorOr(kSystemWriteFault);
}

SystemError WindowsSaveFiles::close() {
  if (!file_) return kSystemOk;
  // Released first so file_ can never close the same handle again, even when CloseHandle fails.
  return CloseHandle(file_.release()) ? kSystemOk : lastErrorOr(kSystemWriteFault);
}

SystemError WindowsSaveFiles::copyAttributes(const std::wstring& from, const std::wstring& to) {
  const DWORD earlier = GetFileAttributesW(from.c_str());
  if (earlier == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // A source that does not exist leaves nothing to carry over, so it counts as success.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kSystemOk : error;
  }
  // The new content is not backed up yet, so it keeps the archive mark whatever the old
  // file had; read-only is left off (a read-only file refuses to be replaced anyway).
  const DWORD carried = earlier & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (carried == 0) return kSystemOk;
  return SetFileAttributesW(to.c_str(), carried | FILE_ATTRIBUTE_ARCHIVE) ? kSystemOk
                                                                         : lastErrorOr(kSystemAccessDenied);
}

SystemError WindowsSaveFiles::move(const std::wstring& from, const std::wstring& to) {
  // WRITE_THROUGH makes the call return only once the move has reached the disk.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? kSystemOk
             : lastErrorOr(kSystemAccessDenied);
}

void WindowsSaveFiles::sleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

namespace {

// The whole path with the prefix that lifts MAX_PATH ("\\?\C:\..." or "\\?\UNC\server\...").
std::wstring extendedPath(const std::wstring& name) {
  if (name.empty()) return std::wstring();
  // The first call returns the size with the terminator, the second the length without it; a
  // length at or above needed means the path grew between the calls.
  const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::wstring();
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  // For example "\\server\share\a" becomes "\\?\UNC\server\share\a".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring codePageToUtf16(const std::string& text) {
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

}  // namespace

std::vector<std::wstring> savePathReadings(const std::string& target) {
  std::vector<std::wstring> readings;
  // The UTF-8 reading comes first in this list, so it is the first one tried.
  for (const std::wstring& name : {qv::strictUtf8ToUtf16(target), codePageToUtf16(target)}) {
    const std::wstring path = extendedPath(name);
    if (path.empty()) continue;
    // Comparing with the first entry suffices, as there are at most two readings.
    if (readings.empty() || readings.front() != path) readings.push_back(path);
  }
  return readings;
}

bool ReplacingFile::create(const std::string& target) {
  const std::vector<std::wstring> readings = savePathReadings(target);
  // With no usable reading, error() reports ERROR_INVALID_NAME rather than whatever SafeSave last
  // held.
  unreadableName_ = readings.empty();
  if (unreadableName_) return false;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const SystemError error = save_.begin(readings[i]);
    if (error == kSystemOk) return true;
    // Not a folder under this reading of the name: the next reading may be.
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME) return false;
  }
  return false;
}

}  // namespace pace
