// The whole surface of qv_pager.dll. Every export is meant for the game's thread, the
// one that opened the reader, and lets no exception escape.
#include "qv_pager.h"
#include "reader_window.h"

// Returns 1 when the reader window was opened with the caret at the given line, 0 otherwise; game's thread.
extern "C" __declspec(dllexport) int hr_reader_begin(int line) noexcept {
  try {
    return pager::beginReader(line);
  } catch (...) {
    return 0;
  }
}

// Returns 1 while the reader window exists, 0 once it is gone, after pumping its messages; game's thread
// (-1 from any other thread, which can take none of the window's messages).
extern "C" __declspec(dllexport) int hr_reader_poll() noexcept {
  try {
    return pager::pollReader();
  } catch (...) {
    return 0;
  }
}

// Returns the line the caret was on when the reader closed (the begin line if none opened, else 0); game's thread.
// From another thread it only asks the window to close and returns the line it was opened at.
extern "C" __declspec(dllexport) int hr_reader_close() noexcept {
  try {
    return pager::closeReader();
  } catch (...) {
    return 0;
  }
}

// Returns the closing line after running the reader to its end, or the argument when it could not open; game's thread.
extern "C" __declspec(dllexport) int hr_reader_open(int line) noexcept {
  try {
    return pager::runReader(line);
  } catch (...) {
    return line;
  }
}
