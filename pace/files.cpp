#include "files.h"

#include <windows.h>

#include "common/utf16.h"

namespace pace {

UniqueFile openFile(const std::string& name, const char* mode) {
  const std::wstring wideName = qv::strictUtf8ToUtf16(name);
  if (!wideName.empty()) {
    const std::wstring wideMode = qv::utf8ToUtf16(mode);
    if (std::FILE* file = _wfopen(wideName.c_str(), wideMode.c_str())) return UniqueFile(file);
  }
  return UniqueFile(std::fopen(name.c_str(), mode));
}

std::optional<std::string> readSmallFile(const std::string& name, std::size_t maxBytes) {
  UniqueFile file = openFile(name, "rb");
  if (!file) return std::nullopt;
  std::string bytes(maxBytes, '\0');
  bytes.resize(std::fread(bytes.data(), 1, maxBytes, file.get()));
  return bytes;
}

namespace {

// Beside the target, so the final move stays within one volume; the process id and a
// count keep two saves (or two processes) off each other's temporary files.
constexpr int kTemporaryNameTries = 100;

template <typename Char>
std::basic_string<Char> temporaryName(const std::basic_string<Char>& target, int attempt) {
  const std::string suffix = ".qv" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".part";
  return target + std::basic_string<Char>(suffix.begin(), suffix.end());
}

}  // namespace

ReplacingFile::~ReplacingFile() { discard(); }

bool ReplacingFile::create(const std::string& target) {
  discard();
  const std::wstring wideTarget = qv::strictUtf8ToUtf16(target);
  for (int attempt = 0; attempt < kTemporaryNameTries && !wideTarget.empty(); ++attempt) {
    const std::wstring name = temporaryName(wideTarget, attempt);
    file_.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_) {
      wide_ = true;
      wideTarget_ = wideTarget;
      wideTemporary_ = name;
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  // Not UTF-8, or not a folder under its UTF-8 reading: the name in the process code page.
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    const std::string name = temporaryName(target, attempt);
    file_.reset(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_) {
      wide_ = false;
      narrowTarget_ = target;
      narrowTemporary_ = name;
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return false;
}

bool ReplacingFile::write(const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!file_ || !WriteFile(file_.get(), next, chunk, &written, nullptr) || written == 0) return false;
    next += written;
    count -= written;
  }
  return true;
}

bool ReplacingFile::commit() {
  if (!file_) return false;
  // Closing reports a write the system had deferred.
  if (!CloseHandle(file_.release())) return false;
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  const bool moved = wide_ ? MoveFileExW(wideTemporary_.c_str(), wideTarget_.c_str(), flags) != 0
                           : MoveFileExA(narrowTemporary_.c_str(), narrowTarget_.c_str(), flags) != 0;
  if (!moved) return false;
  wideTemporary_.clear();
  narrowTemporary_.clear();
  return true;
}

void ReplacingFile::discard() {
  file_.reset();
  if (!wideTemporary_.empty()) DeleteFileW(wideTemporary_.c_str());
  if (!narrowTemporary_.empty()) DeleteFileA(narrowTemporary_.c_str());
  wideTemporary_.clear();
  narrowTemporary_.clear();
}

}  // namespace pace
