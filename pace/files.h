#pragma once
// File access of qv_pace: every name is tried as UTF-8 through the wide open first, then
// as a narrow name in the process code page.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace pace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile openFile(const std::string& name, const char* mode);

// Up to maxBytes of the file, or nothing when it does not open.
std::optional<std::string> readSmallFile(const std::string& name, std::size_t maxBytes);

// Removes a file we created (a save that failed part-way).
void removeFile(const std::string& name);

}  // namespace pace
