// A private working directory with the hand-off files, the loaded library, a stand-in
// game window, and readers of what the reader window shows.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reader_library.h"

namespace pager_test {

inline constexpr wchar_t kReaderClass[] = L"HR_Native_Book_Reader_Class";
inline constexpr int kTextControlId = 101;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file in the working directory; the name is remembered for clean-up.
  void writeFile(const std::wstring& name, std::string_view bytes);
  // The book as "book.txt", its path and the title as the game hands them off.
  void handOffBook(std::string_view text, std::string_view title = "A Title");

  // A visible top-level window of this thread, made the active and foreground one,
  // as the game's window is when it calls the library.
  HWND createGameWindow();

  // Calls hr_reader_poll until it returns 0, at most 20 times; the last result.
  int pollSettled();

  // Posts a key press to the text control, as the keyboard would.
  void pressKey(WPARAM virtualKey);

  // The reader window of the given thread (this one by default), looked up by class.
  static HWND readerWindow(DWORD threadId = GetCurrentThreadId());
  static HWND textControl();
  static std::wstring windowText(HWND window);
  static int caretLine(HWND control);

  std::unique_ptr<ReaderLibrary> library;

 private:
  // Windows compete for the one foreground and keyboard across processes, so the
  // window tests of parallel test processes take turns.
  HANDLE desktopTurn_ = nullptr;
  std::wstring previousDirectory_;
  std::wstring workDirectory_;
  std::vector<std::wstring> writtenFiles_;
  std::vector<HWND> gameWindows_;
};

}  // namespace pager_test
