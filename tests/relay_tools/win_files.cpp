/*
 * Win32 helpers for UTF-8 text conversion, the executable's folder, and whole-file reads and
 * appends. Conversions measure the output first, then fill a buffer of that size. Files open with
 * every share mode, so other processes may read, write or delete them meanwhile. appendToFile
 * hands its bytes to writeAll, which loops until all are written.
 */
#include "win_files.h"

#include <vector>

namespace standin {

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  // With no output buffer, the call returns only the byte count needed; for example, L"é" needs 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring exeFolder() {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // length is the count of characters copied; on failure it is 0, and the result is empty.
  std::wstring folder(path.data(), length);
  const size_t slash = folder.find_last_of(L'\\');
  // A path with no backslash comes back whole.
  return slash == std::wstring::npos ? folder : folder.substr(0, slash);
}

std::string readWholeFile(const std::wstring& path) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
  return content;
}

void appendToFile(const std::wstring& path, const std::string& bytes) {
  UniqueHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) writeAll(file.get(), bytes.data(), bytes.size());
}

bool writeAll(HANDLE handle, const char* data, size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    // Pieces are capped at 1 MiB: 3 MiB goes out as three writes, and a short write advances only
    // by what was taken.
    const DWORD piece = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
    // A write that takes nothing ends the loop instead of spinning.
    if (!WriteFile(handle, data, piece, &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

}  // namespace standin
