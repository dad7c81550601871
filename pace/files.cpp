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

void removeFile(const std::string& name) {
  const std::wstring wideName = qv::strictUtf8ToUtf16(name);
  if (!wideName.empty() && DeleteFileW(wideName.c_str())) return;
  DeleteFileA(name.c_str());
}

}  // namespace pace
