#include "file_bytes.h"

#include <windows.h>

#include <algorithm>

#include "common/unique_handle.h"

namespace pager {

namespace {

// Others may still be writing or replacing the file; reading must not stop them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kReadChunkBytes = 16u << 20;

std::optional<std::string> readOpenedFile(const qv::UniqueHandle& file, size_t maxBytes) {
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(bytes.size() - filled, kReadChunkBytes));
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes.data() + filled, wanted, &got, nullptr)) {
      return std::nullopt;
    }
    if (got == 0) {
      break;  // the file shrank while we read it: keep what is there
    }
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string readHandOffFile(const wchar_t* bareName) {
  // A hand-off file holds a title or a path; anything near this size is not one.
  constexpr size_t kMaxHandOffBytes = 1u << 20;
  qv::UniqueHandle file(CreateFileW(bareName, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  return readOpenedFile(file, kMaxHandOffBytes).value_or(std::string());
}

std::optional<std::string> readNarrowPathFile(std::string_view ansiPath, size_t maxBytes) {
  // An embedded NUL would make the platform open a shorter, different path.
  if (ansiPath.empty() || ansiPath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(ansiPath);
  qv::UniqueHandle file(CreateFileA(terminated.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  return readOpenedFile(file, maxBytes);
}

}  // namespace pager
