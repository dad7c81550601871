#pragma once
// File access of qv_pace: every name is tried as UTF-8 through the wide open first, then
// as a narrow name in the process code page.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_handle.h"

namespace pace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile openFile(const std::string& name, const char* mode);

// Up to maxBytes of the file, or nothing when it does not open.
std::optional<std::string> readSmallFile(const std::string& name, std::size_t maxBytes);

// A file written under a temporary name in its target's folder and moved over the target
// only once it is complete: a save that fails at any point (a full disk, a target held
// open, a crash) leaves an earlier file of that name exactly as it was. Destroyed
// without a successful commit, it removes the temporary file.
class ReplacingFile {
public:
  ReplacingFile() = default;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // False when the temporary file cannot be created (no such folder, no access).
  bool create(const std::string& target);
  bool write(const void* bytes, std::size_t count);
  // Closes the temporary file and puts it in the target's place; false on failure.
  bool commit();

private:
  void discard();

  qv::UniqueHandle file_;
  bool wide_ = false;
  std::wstring wideTarget_, wideTemporary_;
  std::string narrowTarget_, narrowTemporary_;
};

}  // namespace pace
