// The game's view of qv_pager.dll: loaded at run time and bound by name, as the game
// binds it. Shared by the window tests and the benchmark.
#pragma once

#include <windows.h>

#include <string>

namespace pager_test {

using BeginFn = int (*)(int);
using PollFn = int (*)();
using CloseFn = int (*)();
using OpenFn = int (*)(int);

class ReaderLibrary {
 public:
  ReaderLibrary() {
    module_ = LoadLibraryW(dllPath().c_str());
    if (module_ == nullptr) {
      return;
    }
    bind(begin, "hr_reader_begin");
    bind(poll, "hr_reader_poll");
    bind(close, "hr_reader_close");
    bind(open, "hr_reader_open");
  }
  ReaderLibrary(const ReaderLibrary&) = delete;
  ReaderLibrary& operator=(const ReaderLibrary&) = delete;
  ~ReaderLibrary() {
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }

  bool loaded() const { return begin && poll && close && open; }

  BeginFn begin = nullptr;
  PollFn poll = nullptr;
  CloseFn close = nullptr;
  OpenFn open = nullptr;

  // The build passes the DLL's Linux path; Wine maps the root of that file system to Z:.
  static std::wstring dllPath() {
    std::wstring path = L"Z:" QV_PAGER_DLL_PATH;
    for (wchar_t& c : path) {
      if (c == L'/') {
        c = L'\\';
      }
    }
    return path;
  }

 private:
  template <typename Fn>
  void bind(Fn& function, const char* name) {
    // Through void* because FARPROC's own signature never matches an export's.
    function = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
};

}  // namespace pager_test
