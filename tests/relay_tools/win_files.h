// Thin Win32 helpers of the stand-ins: an owned handle, text conversion, whole-file
// reads and appends that share every access so the relay is never blocked.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace standin {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

// The folder holding this executable, without a trailing backslash.
std::wstring exeFolder();

// The whole file, or empty text when it cannot be opened.
std::string readWholeFile(const std::wstring& path);

// Appends in one write, so lines from runs that overlap stay whole.
void appendToFile(const std::wstring& path, const std::string& bytes);

// Writes every byte; false when the other end has gone.
bool writeAll(HANDLE handle, const char* data, size_t size);

}  // namespace standin
