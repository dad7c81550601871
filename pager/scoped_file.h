// Move-only owner of a file handle, so that every return path closes it.
#pragma once

#include <windows.h>

namespace pager {

class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(HANDLE handle) : handle_(handle) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ScopedFile(ScopedFile&& other) noexcept : handle_(other.release()) {}
  // Takes over the other's handle and closes whatever this one held before, through reset.
  ScopedFile& operator=(ScopedFile&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~ScopedFile() { reset(INVALID_HANDLE_VALUE); }

  // Both INVALID_HANDLE_VALUE and null count as holding nothing, since Windows calls report
  // failure with one or the other.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Gives up ownership without closing, so the caller must close the returned handle.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  // Closes the current handle only when it is valid, then adopts the new one; passing
  // INVALID_HANDLE_VALUE, as the destructor does, just closes.
  void reset(HANDLE handle) {
    if (valid()) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace pager
