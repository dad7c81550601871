// The real qv_pager.dll driven as the game drives it, with a real window under Xvfb.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "reader_fixture.h"

namespace pager_test {
namespace {

using namespace std::string_view_literals;

std::string numberedLines(int count) {
  // Every line, the last included, ends in CRLF, so the control shows one empty line after them;
  // numberedLines(n - 1) + "last" gives exactly n lines.
  std::string text;
  for (int line = 0; line < count; ++line) {
    text += "line " + std::to_string(line) + "\r\n";
  }
  return text;
}

TEST_F(ReaderTest, WindowAndTextControlHaveTheirClassesStylesSizeAndId) {
  handOffBook("one\ntwo\n", "Shelf");
  ASSERT_EQ(library->begin(0), 1);
  HWND reader = readerWindow();
  ASSERT_NE(reader, nullptr);

  wchar_t className[64] = L"wrong";
  GetClassNameW(reader, className, 64);
  EXPECT_STREQ(className, kReaderClass);
  EXPECT_EQ(windowText(reader), L"Shelf");
  const LONG style = GetWindowLongW(reader, GWL_STYLE);
  // A visible, overlapped top-level window, not a child of the game's window.
  EXPECT_EQ(style & (WS_OVERLAPPEDWINDOW | WS_VISIBLE), WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EXPECT_EQ(style & WS_CHILD, 0);
  EXPECT_NE(GetWindowLongW(reader, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  RECT frame{};
  GetWindowRect(reader, &frame);
  // The outer frame, borders and caption included, measures 800 by 600.
  EXPECT_EQ(frame.right - frame.left, 800);
  EXPECT_EQ(frame.bottom - frame.top, 600);
  // COLOR_WINDOW + 1 is how a class names a system-colour background brush.
  EXPECT_EQ(GetClassLongPtrW(reader, GCLP_HBRBACKGROUND), COLOR_WINDOW + 1);
  EXPECT_EQ(GetClassLongPtrW(reader, GCLP_HCURSOR), reinterpret_cast<LONG_PTR>(LoadCursorW(nullptr, IDC_ARROW)));
  EXPECT_EQ(GetClassLongPtrW(reader, GCLP_HICON), 0);
  // The class is registered under the executable's module handle, not the library's.
  EXPECT_EQ(GetClassLongPtrW(reader, GCLP_HMODULE), reinterpret_cast<LONG_PTR>(GetModuleHandleW(nullptr)));

  HWND control = textControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(GetDlgCtrlID(control), kTextControlId);
  GetClassNameW(control, className, 64);
  // Class names are compared ignoring case, the way Windows matches them.
  EXPECT_EQ(CompareStringOrdinal(className, -1, L"EDIT", -1, TRUE), CSTR_EQUAL) << className;
  const LONG controlStyle = GetWindowLongW(control, GWL_STYLE);
  const LONG wanted = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_READONLY |
                      ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_MULTILINE;
  EXPECT_EQ(controlStyle & wanted, wanted);
  EXPECT_NE(GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
  RECT client{};
  RECT controlRect{};
  GetClientRect(reader, &client);
  GetWindowRect(control, &controlRect);
  // Converts the control's screen rectangle into the reader's client coordinates, so the control
  // must fill the client area exactly.
  MapWindowPoints(nullptr, reader, reinterpret_cast<POINT*>(&controlRect), 2);
  EXPECT_EQ(controlRect.left, 0);
  EXPECT_EQ(controlRect.top, 0);
  EXPECT_EQ(controlRect.right, client.right);
  EXPECT_EQ(controlRect.bottom, client.bottom);
  EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)), GetStockObject(DEFAULT_GUI_FONT));
  // The text limit is raised far above an EDIT control's default, so that large books fit whole.
  EXPECT_GE(static_cast<DWORD>(SendMessageW(control, EM_GETLIMITTEXT, 0, 0)), 0x7FFFFFFEu);
  EXPECT_EQ(GetFocus(), control);
  EXPECT_EQ(GetForegroundWindow(), reader);
  EXPECT_EQ(library->poll(), 1);

  // Focus given to the window passes on to the text, where the screen reader reads.
  SetFocus(nullptr);
  SetFocus(reader);
  EXPECT_EQ(GetFocus(), control);

  library->close();
  WNDCLASSEXW leftOver{};
  leftOver.cbSize = sizeof(leftOver);
  // Because close unregisters the class, a later begin can register it afresh.
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), kReaderClass, &leftOver))
      << "hr_reader_close unregisters the class";
}

// What the reader holds the first time it is shown, activated or given the focus,
// which is what a screen reader announces.
struct FirstSight {
  // Set on the first qualifying message and never reset by the hook, so only the first sight is
  // recorded.
  bool seen = false;
  std::wstring text;
};
// A global, because a hook procedure gets no context argument.
FirstSight firstSight;

bool isReader(HWND window) {
  wchar_t className[64] = {};
  return window != nullptr && GetClassNameW(window, className, 64) > 0 && wcscmp(className, kReaderClass) == 0;
}

// A WH_CALLWNDPROC hook sees each message sent to this thread's windows before the window handles
// it, so the text captured here is what the control held at that moment.
LRESULT CALLBACK watchFirstSight(int code, WPARAM wParam, LPARAM lParam) {
  const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && !firstSight.seen) {
    // The reader shown or activated, or the focus given to it or its text control.
    HWND reader = nullptr;
    if ((call->message == WM_SHOWWINDOW && call->wParam) ||
        (call->message == WM_ACTIVATE && LOWORD(call->wParam) != WA_INACTIVE)) {
      reader = isReader(call->hwnd) ? call->hwnd : nullptr;
    } else if (call->message == WM_SETFOCUS) {
      // When the focus goes to the text control, the reader is its parent.
      reader = isReader(call->hwnd) ? call->hwnd : (isReader(GetParent(call->hwnd)) ? GetParent(call->hwnd) : nullptr);
    }
    if (reader != nullptr) {
      firstSight.seen = true;
      HWND control = GetDlgItem(reader, kTextControlId);
      if (control != nullptr) {
        // 64 characters are enough for the short book used with this hook.
        wchar_t text[64] = {};
        GetWindowTextW(control, text, 64);
        firstSight.text = text;
      }
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(ReaderTest, TheReaderIsFirstSeenHoldingItsText) {
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  handOffBook("Chapter one\r\n");
  firstSight = FirstSight{};
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, watchFirstSight, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  const int opened = library->begin(0);
  // Unhooked straight after begin, before any ASSERT can return with the hook still installed.
  UnhookWindowsHookEx(hook);
  ASSERT_EQ(opened, 1);
  EXPECT_TRUE(firstSight.seen);
  EXPECT_EQ(firstSight.text, L"Chapter one\r\n");
  EXPECT_NE(GetWindowLongW(readerWindow(), GWL_STYLE) & WS_VISIBLE, 0);
  EXPECT_EQ(library->close(), 0);
}

TEST_F(ReaderTest, PollHandlesAtMostOneHundredMessagesPerCall) {
  handOffBook(numberedLines(300));
  ASSERT_EQ(library->begin(0), 1);
  pollSettled();
  HWND control = textControl();
  for (int press = 0; press < 150; ++press) {
    // 150 key-downs queue up at once; numberedLines(300) gives 301 lines, so none of them hits the
    // end.
    PostMessageW(control, WM_KEYDOWN, VK_DOWN, 1);
  }
  EXPECT_EQ(library->poll(), 1);
  EXPECT_EQ(caretLine(control), 100);
  EXPECT_EQ(library->poll(), 1);
  EXPECT_EQ(caretLine(control), 150);
}

TEST_F(ReaderTest, TextControlFollowsTheWindowSize) {
  handOffBook("text");
  ASSERT_EQ(library->begin(0), 1);
  // 500 by 300 is the outer size, so the client area is smaller, as the last check requires.
  MoveWindow(readerWindow(), 10, 10, 500, 300, TRUE);
  pollSettled();
  RECT client{};
  RECT controlRect{};
  GetClientRect(readerWindow(), &client);
  GetWindowRect(textControl(), &controlRect);
  EXPECT_EQ(controlRect.right - controlRect.left, client.right);
  EXPECT_EQ(controlRect.bottom - controlRect.top, client.bottom);
  EXPECT_LT(client.right, 500);
}

TEST_F(ReaderTest, TextReachesTheControlWithCarriageReturnLineFeedLineEnds) {
  static const std::string longLine(3000, 'w');
  static const std::wstring longLineShown(3000, L'w');
  const struct {
    const char* name;
    std::string_view fileBytes;
    std::wstring_view shown;
    int lineCount;
  } cases[] = {
      {"mixed line ends", "a\rb\nc\r\nd", L"a\r\nb\r\nc\r\nd", 4},
      {"byte-order mark only", "\xEF\xBB\xBF", L"", 1},
      {"byte-order mark dropped", "\xEF\xBB\xBFx\ny", L"x\r\ny", 2},
      {"invalid UTF-8 replaced", "a\xFF" "b\xC3", L"a\uFFFD" L"b\uFFFD", 1},
      {"non-ASCII text", "\xC3\x89mile \xE2\x80\x94 \xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0\n\xF0\x9F\x93\x96",
       L"\u00C9mile \u2014 \u041A\u043D\u0438\u0433\u0430\r\n\U0001F4D6", 2},
      {"NUL does not end the text", "a\0b"sv, L"a\uFFFD" L"b", 1},
      {"long line does not wrap", longLine, longLineShown, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    handOffBook(row.fileBytes);
    ASSERT_EQ(library->begin(0), 1);
    HWND control = textControl();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(windowText(control), row.shown);
    EXPECT_EQ(SendMessageW(control, EM_GETLINECOUNT, 0, 0), row.lineCount);
    // Closed at the end of each row, because a second begin while a reader is open is refused.
    library->close();
    ASSERT_EQ(readerWindow(), nullptr);
  }
}

TEST_F(ReaderTest, TitleIsTrimmedConvertedOrBookReader) {
  const struct {
    const char* name;
    bool titleFileExists;
    std::string_view titleBytes;
    std::wstring_view title;
  } cases[] = {
      {"missing file", false, "", L"Book Reader"},
      {"empty file", true, "", L"Book Reader"},
      {"only line breaks", true, "\r\n \n", L"Book Reader"},
      {"trailing line break", true, "Chapter One\r\n", L"Chapter One"},
      {"non-ASCII", true, "\xC3\x89mile \xE2\x80\x94 \xF0\x9F\x93\x96", L"\u00C9mile \u2014 \U0001F4D6"},
      {"invalid UTF-8", true, "x\xFF", L"x\uFFFD"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    handOffBook("text", row.titleBytes);
    if (!row.titleFileExists) {
      ASSERT_TRUE(DeleteFileW(L"qv_pager_title.tmp"));
    }
    ASSERT_EQ(library->begin(0), 1);
    EXPECT_EQ(windowText(readerWindow()), row.title);
    library->close();
  }
}

TEST_F(ReaderTest, PathFileEndingInALineBreakStillOpens) {
  writeFile(L"book.txt", "words");
  // The trailing space and CRLF are trimmed before the path is used.
  writeFile(L"qv_pager_path.tmp", "book.txt \r\n");
  ASSERT_EQ(library->begin(0), 1);
  EXPECT_EQ(windowText(textControl()), L"words");
}

TEST_F(ReaderTest, PathIsReadInTheAnsiCodePage) {
  // A name with a letter outside ASCII that the ANSI code page can hold. Under code page
  // 1252 its bytes are not valid UTF-8, so a path taken as UTF-8 would name no file.
  const std::wstring name = L"b\u00F6\u00F6k.txt";
  char ansiName[64] = {};
  BOOL lossy = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, ansiName, sizeof(ansiName), nullptr,
                                         GetACP() == CP_UTF8 ? nullptr : &lossy);
  if (length <= 0 || lossy) {
    GTEST_SKIP() << "ANSI code page " << GetACP() << " cannot hold the test name";
  }
  // The book's bytes are read as UTF-8, as the expected text shows, while its name is read in the
  // ANSI code page.
  writeFile(name, "\xC3\xB6");
  writeFile(L"qv_pager_path.tmp", ansiName);
  ASSERT_EQ(library->begin(0), 1) << "ANSI code page " << GetACP();
  EXPECT_EQ(windowText(textControl()), L"\u00F6");
}

TEST_F(ReaderTest, RefusedWithoutAReadableNonEmptyFile) {
  CreateDirectoryW(L"folder", nullptr);
  const struct {
    const char* name;
    bool pathFileExists;
    std::string_view pathBytes;
  } cases[] = {
      {"no path file", false, ""},
      {"empty path file", true, ""},
      {"path of line breaks only", true, "\r\n"},
      {"missing text file", true, "absent.txt"},
      {"empty text file", true, "empty.txt"},
      {"a folder", true, "folder"},
      {"a device", true, "NUL"},
  };
  writeFile(L"empty.txt", "");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DeleteFileW(L"qv_pager_path.tmp");
    if (row.pathFileExists) {
      writeFile(L"qv_pager_path.tmp", row.pathBytes);
    }
    // Every refused begin leaves the window unopened, yet records the line: close returns 9 and
    // open returns its own argument, 13.
    EXPECT_EQ(library->begin(9), 0);
    EXPECT_EQ(readerWindow(), nullptr);
    EXPECT_EQ(library->poll(), 0);
    EXPECT_EQ(library->close(), 9);
    EXPECT_EQ(library->open(13), 13);
    EXPECT_EQ(readerWindow(), nullptr);
  }
  RemoveDirectoryW(L"folder");
}

TEST_F(ReaderTest, CloseBeforeAnyBeginReturnsZero) {
  EXPECT_EQ(library->close(), 0);
  EXPECT_EQ(library->poll(), 0);
}

TEST_F(ReaderTest, SecondBeginWhileOpenIsRefusedAndChangesNothing) {
  handOffBook(numberedLines(10), "First");
  ASSERT_EQ(library->begin(3), 1);
  HWND first = readerWindow();
  handOffBook("other", "Second");
  // The refused begin changes nothing: the window, title, caret and stored line all still come
  // from the first begin, so close returns 3, not 6.
  EXPECT_EQ(library->begin(6), 0);
  EXPECT_EQ(readerWindow(), first);
  EXPECT_EQ(windowText(first), L"First");
  EXPECT_EQ(caretLine(textControl()), 3);
  EXPECT_EQ(library->close(), 3);
}

TEST_F(ReaderTest, CaretStartsAtTheLineAndCloseReturnsWhereItWas) {
  const struct {
    const char* name;
    int lineCount;
    int beginLine;
    int downPresses;
    int caretAtStart;
    int closingLine;
  } cases[] = {
      {"line beyond a three-line text", 3, 5, 0, 0, 0},
      {"line 2 moved to line 7", 10, 2, 5, 2, 7},
      {"first line", 10, 0, 0, 0, 0},
      {"last line", 10, 9, 0, 9, 9},
      {"negative line", 10, -3, 1, 0, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    handOffBook(numberedLines(row.lineCount - 1) + "last");
    ASSERT_EQ(library->begin(row.beginLine), 1);
    HWND control = textControl();
    DWORD start = 0xDEADF00D;
    DWORD end = 0xDEADF00D;
    SendMessageW(control, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    // Start equal to end means a bare caret, with no text selected.
    EXPECT_EQ(start, end);
    EXPECT_EQ(caretLine(control), row.caretAtStart);
    // The caret sits at the first character of its line.
    EXPECT_EQ(static_cast<LRESULT>(start), SendMessageW(control, EM_LINEINDEX, row.caretAtStart, 0));
    for (int press = 0; press < row.downPresses; ++press) {
      pressKey(VK_DOWN);
    }
    pressKey(VK_ESCAPE);
    // Escape closes the window from inside poll, so polls settle at 0.
    EXPECT_EQ(pollSettled(), 0);
    EXPECT_EQ(readerWindow(), nullptr);
    EXPECT_EQ(library->poll(), 0);
    EXPECT_EQ(library->close(), row.closingLine);
    // The line stays in the module until the next begin.
    EXPECT_EQ(library->close(), row.closingLine);
  }
}

TEST_F(ReaderTest, CaretFarDownIsScrolledIntoView) {
  handOffBook(numberedLines(2000));
  ASSERT_EQ(library->begin(1500), 1);
  const LRESULT firstVisible = SendMessageW(textControl(), EM_GETFIRSTVISIBLELINE, 0, 0);
  EXPECT_GT(firstVisible, 1400);
  EXPECT_LE(firstVisible, 1500);
}

TEST_F(ReaderTest, ClosingFromTheSystemMenuStoresTheCaretLine) {
  handOffBook(numberedLines(10));
  ASSERT_EQ(library->begin(4), 1);
  pressKey(VK_DOWN);
  PostMessageW(readerWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(pollSettled(), 0);
  EXPECT_EQ(library->close(), 5);
}

TEST_F(ReaderTest, CloseWhileOpenClosesTheWindowAndReturnsTheCaretLine) {
  handOffBook(numberedLines(10));
  ASSERT_EQ(library->begin(6), 1);
  pressKey(VK_UP);
  pollSettled();
  EXPECT_EQ(library->close(), 5);
  EXPECT_EQ(readerWindow(), nullptr);
}

// Makes GetKeyState report the Ctrl key down (or up) for this thread, as the keyboard
// would while it is held.
void setControlKey(bool down) {
  // Posted key messages leave the thread's key state alone, so the state GetKeyState reads is set
  // directly, with high bit 0x80 meaning down, for both Ctrl codes.
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  keys[VK_CONTROL] = down ? 0x80 : 0;
  keys[VK_LCONTROL] = down ? 0x80 : 0;
  SetKeyboardState(keys);
}

TEST_F(ReaderTest, CtrlASelectsAllAndPlainAIsLeftToTheControl) {
  handOffBook(numberedLines(10));
  ASSERT_EQ(library->begin(4), 1);
  HWND control = textControl();

  setControlKey(false);
  pressKey('A');
  EXPECT_EQ(library->poll(), 1);
  DWORD start = 0xDEADF00D;
  DWORD end = 0xDEADF00D;
  SendMessageW(control, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, end) << "a plain A must not select";
  EXPECT_EQ(caretLine(control), 4);

  setControlKey(true);
  pressKey('A');
  EXPECT_EQ(library->poll(), 1);
  setControlKey(false);
  start = end = 0xDEADF00D;
  SendMessageW(control, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  // Select-all runs from 0 to the text length and leaves the window open; close then returns 0,
  // the line of the selection start.
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(static_cast<LRESULT>(end), SendMessageW(control, WM_GETTEXTLENGTH, 0, 0));
  EXPECT_EQ(readerWindow() != nullptr, true);
  EXPECT_EQ(library->close(), 0);
}

// Records what reaches the text control's own handling: every EDIT window of this
// process made while it is installed gets it as its class procedure, below any subclass.
class EditClassSpy {
 public:
  // The class procedure can only be set through a window of the class; the change reaches EDIT
  // windows created afterwards.
  EditClassSpy() {
    probe_ = CreateWindowExW(0, L"EDIT", L"", 0, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    original_ = reinterpret_cast<WNDPROC>(
        SetClassLongPtrW(probe_, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditClassSpy::spyProc)));
  }
  EditClassSpy(const EditClassSpy&) = delete;
  EditClassSpy& operator=(const EditClassSpy&) = delete;
  ~EditClassSpy() {
    SetClassLongPtrW(probe_, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    DestroyWindow(probe_);
    // Clears the shared record so that one test's characters do not carry into the next.
    characters().clear();
  }
  static std::wstring& characters() {
    static std::wstring seen;
    return seen;
  }

 private:
  static LRESULT CALLBACK spyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CHAR) {
      characters().push_back(static_cast<wchar_t>(wParam));
    }
    // Passes every message on to the original procedure, so the control behaves as usual.
    return CallWindowProcW(original_, window, message, wParam, lParam);
  }
  // Static, because spyProc is static and has no object to read it from.
  static inline WNDPROC original_ = nullptr;
  HWND probe_ = nullptr;
};

TEST_F(ReaderTest, CtrlAAndEscapeCharactersNeverReachTheControl) {
  // Installed before begin, so that the reader's control is created with the spy's procedure.
  EditClassSpy spy;
  handOffBook(numberedLines(10));
  ASSERT_EQ(library->begin(4), 1);
  setControlKey(false);
  pressKey('B');
  EXPECT_EQ(library->poll(), 1);
  setControlKey(true);
  pressKey('A');
  EXPECT_EQ(library->poll(), 1);
  setControlKey(false);
  pressKey(VK_ESCAPE);
  EXPECT_EQ(pollSettled(), 0);
  // The plain key shows that characters do reach the control this way.
  EXPECT_EQ(EditClassSpy::characters(), L"b");
  EXPECT_EQ(library->close(), 0);
}

TEST_F(ReaderTest, CtrlAFromTheKeyboardSelectsAll) {
  handOffBook(numberedLines(10));
  ASSERT_EQ(library->begin(4), 1);
  pollSettled();
  // Real keyboard input only reaches a foreground window with the focus, so the test is skipped
  // when the display grants neither.
  if (GetForegroundWindow() != readerWindow() || GetFocus() != textControl()) {
    GTEST_SKIP() << "the reader does not have the keyboard focus on this display";
  }
  INPUT keys[4] = {};
  const WORD sequence[4][2] = {{VK_CONTROL, 0}, {'A', 0}, {'A', KEYEVENTF_KEYUP}, {VK_CONTROL, KEYEVENTF_KEYUP}};
  for (int at = 0; at < 4; ++at) {
    keys[at].type = INPUT_KEYBOARD;
    keys[at].ki.wVk = sequence[at][0];
    keys[at].ki.dwFlags = sequence[at][1];
  }
  ASSERT_EQ(SendInput(4, keys, sizeof(INPUT)), 4u);
  // Up to 50 polls, 5 ms apart, give the injected keys about 250 ms to arrive.
  for (int round = 0; round < 50; ++round) {
    library->poll();
    Sleep(5);
  }
  DWORD start = 0xDEADF00D;
  DWORD end = 0xDEADF00D;
  SendMessageW(textControl(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(static_cast<LRESULT>(end), SendMessageW(textControl(), WM_GETTEXTLENGTH, 0, 0));
  EXPECT_EQ(library->close(), 0);
}

TEST_F(ReaderTest, GameWindowIsDisabledWhileOpenAndEnabledBeforeTheReaderGoes) {
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  ASSERT_EQ(GetActiveWindow(), game);
  handOffBook(numberedLines(5));
  ASSERT_EQ(library->begin(1), 1);
  // The active window at begin becomes the reader's owner and is disabled for as long as the
  // reader is open.
  EXPECT_EQ(GetWindow(readerWindow(), GW_OWNER), game);
  EXPECT_FALSE(IsWindowEnabled(game));
  pressKey(VK_ESCAPE);
  EXPECT_EQ(pollSettled(), 0);
  // Checked once polls settle at 0, meaning the game's window is enabled by the time the reader is
  // gone.
  EXPECT_TRUE(IsWindowEnabled(game)) << "the reader gives the game's window back as it closes";
  EXPECT_EQ(library->close(), 1);
  EXPECT_TRUE(IsWindowEnabled(game));
  // Activation returns to the game's window after the close.
  EXPECT_EQ(GetForegroundWindow(), game);
}

// A top-level window of another program: its own thread and message loop, made before
// the game's window so that it is next in line when the reader goes.
class OtherProgramWindow {
 public:
  OtherProgramWindow() {
    // A manual-reset event, signalled once the window exists.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] {
      threadId_ = GetCurrentThreadId();
      window_ = CreateWindowExW(0, L"STATIC", L"Another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300,
                                200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      MSG message{};
      // Forces the thread's message queue into existence, so the WM_QUIT posted by the destructor
      // cannot be lost.
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
      SetEvent(ready);
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
      }
      // A window can only be destroyed by the thread that created it.
      DestroyWindow(window_);
    });
    // Waits up to 10 s for the window to exist.
    WaitForSingleObject(ready, 10000);
    CloseHandle(ready);
  }
  OtherProgramWindow(const OtherProgramWindow&) = delete;
  OtherProgramWindow& operator=(const OtherProgramWindow&) = delete;
  ~OtherProgramWindow() {
    // WM_QUIT makes GetMessageW return 0, which ends the loop.
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }

 private:
  std::thread thread_;
  DWORD threadId_ = 0;
  HWND window_ = nullptr;
};

TEST_F(ReaderTest, GameWindowHasTheKeyboardTheMomentTheReaderCloses) {
  // Made before the game's window, so it is another candidate for activation when the reader goes;
  // the checks require the game's window to get it every time.
  OtherProgramWindow other;
  ASSERT_NE(other.window(), nullptr);
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  handOffBook(numberedLines(5));
  enum class Way { Escape, SystemMenu, Close };
  const struct {
    const char* name;
    Way way;
  } ways[] = {{"Escape", Way::Escape}, {"system menu", Way::SystemMenu}, {"hr_reader_close", Way::Close}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Each round starts with the game's window in the foreground, so that begin finds it active.
    SetForegroundWindow(game);
    ASSERT_EQ(library->begin(2), 1);
    ASSERT_FALSE(IsWindowEnabled(game));
    switch (way.way) {
      case Way::Escape:
        pressKey(VK_ESCAPE);
        break;
      case Way::SystemMenu:
        PostMessageW(readerWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
      case Way::Close:
        library->close();
        break;
    }
    EXPECT_EQ(pollSettled(), 0);
    EXPECT_EQ(readerWindow(), nullptr);
    EXPECT_TRUE(IsWindowEnabled(game));
    EXPECT_EQ(GetForegroundWindow(), game) << "not another program's window";
    EXPECT_EQ(GetActiveWindow(), game);
    // Every way of closing stores the caret line, 2 here, which was never moved.
    EXPECT_EQ(library->close(), 2);
  }
}

TEST_F(ReaderTest, GameWindowDisabledBeforehandStaysDisabled) {
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  EnableWindow(game, FALSE);
  handOffBook(numberedLines(5));
  ASSERT_EQ(library->begin(1), 1);
  EXPECT_EQ(GetWindow(readerWindow(), GW_OWNER), game);
  library->close();
  // The reader re-enables only what it disabled itself.
  EXPECT_FALSE(IsWindowEnabled(game));
}

TEST_F(ReaderTest, GameWindowDestroyedWhileOpenIsSkipped) {
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  handOffBook(numberedLines(5));
  ASSERT_EQ(library->begin(3), 1);
  // Destroying an owner destroys the windows it owns.
  DestroyWindow(game);
  // The reader went with its owner, so poll reports no window and close returns the line given to
  // begin.
  EXPECT_EQ(readerWindow(), nullptr);
  EXPECT_EQ(library->poll(), 0);
  EXPECT_EQ(library->close(), 3);
  // A later reader opens normally.
  ASSERT_EQ(library->begin(2), 1);
  // With the game's window gone, nothing is active, so the new reader has no owner.
  EXPECT_EQ(GetWindow(readerWindow(), GW_OWNER), nullptr);
  EXPECT_EQ(library->close(), 2);
}

TEST_F(ReaderTest, WithoutAGameWindowTheReaderHasNoOwner) {
  handOffBook(numberedLines(5));
  ASSERT_EQ(GetActiveWindow(), nullptr);
  ASSERT_EQ(library->begin(0), 1);
  EXPECT_EQ(GetWindow(readerWindow(), GW_OWNER), nullptr);
  EXPECT_EQ(library->close(), 0);
}

TEST_F(ReaderTest, QuitMessageIsHandedBackAndTheReaderCloses) {
  handOffBook(numberedLines(5));
  ASSERT_EQ(library->begin(2), 1);
  PostQuitMessage(42);
  // Poll closes the reader on WM_QUIT and puts the quit message back with its exit code, for the
  // game's own loop to find.
  EXPECT_EQ(pollSettled(), 0);
  EXPECT_EQ(readerWindow(), nullptr);
  MSG message{};
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 42u);
  EXPECT_EQ(library->close(), 2);
}

TEST_F(ReaderTest, OpenBlocksUntilThePlayerPressesEscape) {
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  handOffBook(numberedLines(20));
  std::atomic<bool> gameDisabledWhileOpen{false};
  std::atomic<bool> readerFound{false};
  // The player, on another thread: waits for the reader and the disabled game window,
  // moves down four lines, leaves.
  const DWORD gameThread = GetCurrentThreadId();
  std::thread player([&] {
    HWND control = nullptr;
    // Searches the game thread's windows for up to 1000 tries, 10 ms apart, because open only
    // returns once the reader closes.
    for (int attempt = 0; attempt < 1000 && control == nullptr; ++attempt) {
      HWND reader = readerWindow(gameThread);
      control = reader != nullptr ? GetDlgItem(reader, kTextControlId) : nullptr;
      if (control == nullptr) {
        Sleep(10);
      }
    }
    if (control == nullptr) {
      return;
    }
    readerFound = true;
    for (int attempt = 0; attempt < 500 && !gameDisabledWhileOpen; ++attempt) {
      gameDisabledWhileOpen = !IsWindowEnabled(game);
      if (!gameDisabledWhileOpen) {
        Sleep(10);
      }
    }
    for (int press = 0; press < 4; ++press) {
      // Keys posted from this thread land in the control's queue and are handled by open's own
      // message loop.
      PostMessageW(control, WM_KEYDOWN, VK_DOWN, 1);
    }
    PostMessageW(control, WM_KEYDOWN, VK_ESCAPE, 1);
  });
  const int closingLine = library->open(3);
  player.join();
  ASSERT_TRUE(readerFound);
  EXPECT_EQ(closingLine, 7);
  EXPECT_EQ(readerWindow(), nullptr);
  // Checked by the player while the reader was still open.
  EXPECT_TRUE(gameDisabledWhileOpen);
  EXPECT_TRUE(IsWindowEnabled(game));
}

TEST_F(ReaderTest, HandOffFilesAreLeftInPlace) {
  handOffBook("text", "Title");
  ASSERT_EQ(library->begin(0), 1);
  library->close();
  EXPECT_NE(GetFileAttributesW(L"qv_pager_title.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(L"qv_pager_path.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(L"book.txt"), INVALID_FILE_ATTRIBUTES);
}

void pumpMessages() {
  // Acts as the game's own message loop once the library is unloaded.
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// A fault in unmapped code would otherwise start Wine's debugger and wait for the time-out.
LONG WINAPI exitOnFault(EXCEPTION_POINTERS*) {
  // Exits with code 3, so a fault ends the run at once instead of waiting.
  fprintf(stderr, "the test process faulted\n");
  fflush(stderr);
  ExitProcess(3);
}

TEST_F(ReaderTest, UnloadingWithTheReaderOpenCostsTheGameNothing) {
  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = SetUnhandledExceptionFilter(exitOnFault);
  HWND game = createGameWindow();
  ASSERT_NE(game, nullptr);
  handOffBook(numberedLines(50));
  ASSERT_EQ(library->begin(3), 1);
  HWND reader = readerWindow();
  HWND control = textControl();
  ASSERT_NE(control, nullptr);
  ASSERT_FALSE(IsWindowEnabled(game));

  // The game's mistake: its last FreeLibrary, with no hr_reader_close.
  library.reset();

  // What reaches the window afterwards through the game's own message loop: the screen
  // reader's question, a timer, a repaint, keys; then the player closes the reader.
  SendMessageW(reader, WM_GETOBJECT, 0, static_cast<LPARAM>(OBJID_CLIENT));
  SendMessageW(control, WM_GETOBJECT, 0, static_cast<LPARAM>(OBJID_CLIENT));
  PostMessageW(reader, WM_TIMER, 1, 0);
  PostMessageW(control, WM_TIMER, 1, 0);
  InvalidateRect(reader, nullptr, TRUE);
  UpdateWindow(reader);
  PostMessageW(control, WM_KEYDOWN, VK_DOWN, 1);
  pumpMessages();
  EXPECT_EQ(caretLine(control), 4);
  PostMessageW(control, WM_KEYDOWN, VK_ESCAPE, 1);
  pumpMessages();
  EXPECT_EQ(readerWindow(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(game)) << "the game's window is given back";

  // The next load opens a reader as usual, and unloading after a proper close leaves
  // nothing of the library behind.
  library = std::make_unique<ReaderLibrary>();
  ASSERT_TRUE(library->loaded());
  ASSERT_EQ(library->begin(2), 1);
  EXPECT_EQ(caretLine(textControl()), 2);
  // A begin after reloading disables the game's window again.
  EXPECT_FALSE(IsWindowEnabled(game));
  EXPECT_EQ(library->close(), 2);
  EXPECT_TRUE(IsWindowEnabled(game));
  library.reset();
  // After a proper close, no reference to the module remains, so looking up its handle finds
  // nothing.
  EXPECT_EQ(GetModuleHandleW(ReaderLibrary::dllPath().c_str()), nullptr) << "the library's own reference is given back";
  SetUnhandledExceptionFilter(previousFilter);
}

// Runs `call` on another thread while this one is blocked (not taking messages), as a
// game's worker thread would call in; the result, or nothing when it did not return.
std::optional<int> callFromAnotherThreadWhileBlocked(std::function<int()> call) {
  struct Call {
    std::function<int()> function;
    std::atomic<int> result{0};
  } state{std::move(call)};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* argument) -> DWORD {
        auto* c = static_cast<Call*>(argument);
        c->result = c->function();
        return 0;
      },
      &state, 0, nullptr);
  if (thread == nullptr) {
    return std::nullopt;
  }
  // A deadlock shows as a wait that never ends; then this thread's messages are taken
  // so that the other thread (and the test) can finish.
  const bool returned = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
  while (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
    pumpMessages();
    Sleep(10);
  }
  CloseHandle(thread);
  if (!returned) {
    return std::nullopt;
  }
  return state.result.load();
}

TEST_F(ReaderTest, CallsFromAnotherThreadNeitherFreezeNorDeadlock) {
  HWND game = createGameWindow();
  handOffBook(numberedLines(20));
  ASSERT_EQ(library->begin(5), 1);
  // Plain function pointers, wrapped into the std::function the helper takes.
  PollFn poll = library->poll;
  CloseFn close = library->close;

  // A poll from another thread is refused with -1 and leaves the window in place.
  EXPECT_EQ(callFromAnotherThreadWhileBlocked(poll), std::optional<int>(-1));
  EXPECT_NE(readerWindow(), nullptr);
  EXPECT_EQ(library->poll(), 1) << "the window's own thread still pumps it";

  // Close from another thread returns at once with the stored line; it only asks the window to
  // close.
  EXPECT_EQ(callFromAnotherThreadWhileBlocked(close), std::optional<int>(5)) << "the line it was opened at";
  // The window closes when its own thread next takes its messages.
  EXPECT_EQ(pollSettled(), 0);
  EXPECT_EQ(readerWindow(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(game));
  EXPECT_EQ(library->close(), 5);
}

TEST_F(ReaderTest, BookTooBigToShowIsRefused) {
  constexpr size_t kLimit = size_t{32} << 20;
  std::string line(998, 'a');
  line += "\r\n";
  std::string book;
  book.reserve(kLimit + line.size());
  // Fills whole 1000-byte lines: 33554 of them make 33,554,000 bytes, and the 'b' padding then
  // brings the book to exactly 32 MiB (33,554,432 bytes).
  while (book.size() + line.size() <= kLimit) {
    book += line;
  }
  book.append(kLimit - book.size(), 'b');
  struct {
    const char* name;
    size_t bytes;
    int opened;
  } cases[] = {{"one byte over the limit", kLimit + 1, 0}, {"at the limit", kLimit, 1}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::string text = book;
    // Shrinks nothing here; for the row one byte over, it appends a single 'c'.
    text.resize(row.bytes, 'c');
    handOffBook(text);
    EXPECT_EQ(library->begin(7), row.opened);
    EXPECT_EQ(readerWindow() != nullptr, row.opened == 1);
    // Close returns 7 in both rows, because even a refused begin records the line.
    EXPECT_EQ(library->close(), 7);
  }
}

}  // namespace
}  // namespace pager_test
