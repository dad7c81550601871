#pragma once
// File access of qv_pace: every name is tried as UTF-8 through the wide open first, then
// as a narrow name in the process code page.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "common/unique_handle.h"
#include "safe_save.h"

namespace pace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile openFile(const std::string& name, const char* mode);

// Up to maxBytes of the file, or nothing when it does not open.
std::optional<std::string> readSmallFile(const std::string& name, std::size_t maxBytes);

// The OS calls of a save (see safe_save.h): wide names with the "\\?\" prefix, so a
// path past MAX_PATH works as long as each name in it is within 255 characters.
class WindowsSaveFiles : public SaveFiles {
public:
  WindowsSaveFiles() = default;
  WindowsSaveFiles(const WindowsSaveFiles&) = delete;
  WindowsSaveFiles& operator=(const WindowsSaveFiles&) = delete;

  std::uint32_t processId() override;
  bool processRunning(std::uint32_t processId) override;
  std::vector<std::wstring> list(const std::wstring& folder, const std::wstring& pattern) override;
  SystemError remove(const std::wstring& path) override;
  bool lastWriteTime(const std::wstring& path, std::uint64_t* ticks) override;
  SystemError create(const std::wstring& path) override;
  SystemError write(const void* bytes, std::size_t count) override;
  SystemError flush() override;
  SystemError close() override;
  SystemError copyAttributes(const std::wstring& from, const std::wstring& to) override;
  SystemError move(const std::wstring& from, const std::wstring& to) override;
  void sleepMs(int ms) override;

private:
  qv::UniqueHandle file_;
};

// The whole path of a name in UTF-8 (or, failing that, in the process code page), with
// the long-path prefix; the readings to try in order (one when both are the same).
std::vector<std::wstring> savePathReadings(const std::string& target);

// A save to the file named in UTF-8 (or the code page): tries the UTF-8 reading, then the
// code-page one when the first names no folder that exists.
class ReplacingFile {
public:
  explicit ReplacingFile(SaveFiles& files) : save_(files) {}
  bool create(const std::string& target);
  bool write(const void* bytes, std::size_t count) { return save_.write(bytes, count) == kSystemOk; }
  bool commit() { return save_.commit() == kSystemOk; }
  // The Windows error of the step that failed.
  SystemError error() const { return unreadableName_ ? ERROR_INVALID_NAME : save_.error(); }

private:
  SafeSave save_;
  bool unreadableName_ = false;
};

}  // namespace pace
