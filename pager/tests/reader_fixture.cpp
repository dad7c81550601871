/*
 * Sets up and tears down the ReaderTest fixture. Each test takes a turn at the desktop through a
 * mutex shared by the test processes, works in a fresh temporary directory made current, and gets
 * a freshly loaded library. TearDown closes any reader, unloads the library, destroys game
 * windows, restores the directory, deletes the recorded files and gives the turn back. The
 * hand-off helpers write the book, path and title files into that directory. The window helpers
 * find the reader among a thread's windows by class and its text control by id, then read the text
 * and caret position through EDIT messages.
 */
#include "reader_fixture.h"

#include <algorithm>
#include <cwchar>

namespace pager_test {

namespace {

constexpr wchar_t kGameClass[] = L"QvPagerTestGameWindow";

std::wstring currentDirectory() {
  // The first call, with no buffer, returns the size including the terminating NUL; the second
  // returns the length copied without it, so the resize drops the terminator.
  std::wstring path(GetCurrentDirectoryW(0, nullptr), L'\0');
  path.resize(GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return path;
}

void pumpThreadMessages() {
  MSG message{};
  // Dispatches everything queued, so messages from destroyed windows are handled before the next
  // test.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Xvfb runs no window manager, yet Wine waits up to 2 s after destroying each managed
// top-level window for one to answer. This program's windows are left unmanaged (a
// setting in the private test prefix, for this executable only) so that the tests
// spend their time on the reader rather than on that wait.
void leaveWindowsUnmanaged() {
  wchar_t modulePath[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
  const wchar_t* programName = wcsrchr(modulePath, L'\\');
  // Uses the part after the last backslash, or the whole path when there is none.
  programName = programName != nullptr ? programName + 1 : modulePath;
  const std::wstring keyPath = std::wstring(L"Software\\Wine\\AppDefaults\\") + programName + L"\\X11 Driver";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    static constexpr wchar_t kNo[] = L"N";
    // sizeof(kNo) counts the terminating NUL, two wide characters or 4 bytes, which REG_SZ data
    // includes.
    RegSetValueExW(key, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNo), sizeof(kNo));
    RegCloseKey(key);
  }
}

}  // namespace

void ReaderTest::SetUp() {
  // The mutex is created unowned; with "Local\\" the name is shared by every process in the same
  // session.
  desktopTurn_ = CreateMutexW(nullptr, FALSE, L"Local\\qv_pager_window_test_desktop");
  ASSERT_NE(desktopTurn_, nullptr);
  // An abandoned turn (a test process that died) is a turn all the same.
  const DWORD waited = WaitForSingleObject(desktopTurn_, 120000);
  ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << "no turn at the desktop";
  leaveWindowsUnmanaged();
  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  // The process id and the per-process serial together keep directories apart, both between the
  // tests of one process and between parallel processes.
  static int serial = 0;
  workDirectory_ = std::wstring(temp) + L"qv_pager_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                   std::to_wstring(++serial);
  ASSERT_TRUE(CreateDirectoryW(workDirectory_.c_str(), nullptr));
  previousDirectory_ = currentDirectory();
  ASSERT_TRUE(SetCurrentDirectoryW(workDirectory_.c_str()));

  // A fresh load per test: the module's line starts at 0 and nothing is registered.
  library = std::make_unique<ReaderLibrary>();
  ASSERT_TRUE(library->loaded()) << "cannot load " << testing::PrintToString(ReaderLibrary::dllPath());
}

void ReaderTest::TearDown() {
  // Closes a reader that a test left open, so the game's window is handed back before the module
  // is unloaded.
  if (library && library->loaded()) {
    library->close();
  }
  library.reset();
  for (HWND window : gameWindows_) {
    if (IsWindow(window)) {
      DestroyWindow(window);
    }
  }
  // Handles the destruction messages of the windows just destroyed.
  pumpThreadMessages();
  // The directory is left first, because Windows does not remove a directory that a process has as
  // its current one.
  SetCurrentDirectoryW(previousDirectory_.c_str());
  for (const std::wstring& name : writtenFiles_) {
    // Full paths are needed here, because the current directory has just been restored.
    DeleteFileW((workDirectory_ + L"\\" + name).c_str());
  }
  RemoveDirectoryW(workDirectory_.c_str());
  if (desktopTurn_ != nullptr) {
    ReleaseMutex(desktopTurn_);
    CloseHandle(desktopTurn_);
  }
}

void ReaderTest::writeFile(const std::wstring& name, std::string_view bytes) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  size_t written = 0;
  while (written < bytes.size()) {
    DWORD chunk = 0;
    // Writes at most 16 MiB (1 << 24) per call, so each count fits in a DWORD: a 32 MiB + 1 byte
    // book goes out as 16 MiB, 16 MiB and then 1 byte.
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1u << 24));
    // A failed write or a write of zero bytes ends the loop, and the ASSERT below then reports the
    // short count.
    if (!WriteFile(file, bytes.data() + written, wanted, &chunk, nullptr) || chunk == 0) {
      break;
    }
    written += chunk;
  }
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
  // Recorded so that TearDown deletes the file.
  writtenFiles_.push_back(name);
}

void ReaderTest::handOffBook(std::string_view text, std::string_view title) {
  writeFile(L"book.txt", text);
  // The path file holds a name relative to the work directory, which SetUp made current.
  writeFile(L"qv_pager_path.tmp", "book.txt");
  writeFile(L"qv_pager_title.tmp", title);
}

HWND ReaderTest::createGameWindow() {
  WNDCLASSEXW gameClass{};
  gameClass.cbSize = sizeof(gameClass);
  gameClass.lpfnWndProc = DefWindowProcW;
  gameClass.hInstance = GetModuleHandleW(nullptr);
  gameClass.lpszClassName = kGameClass;
  // From the second call on, registration fails and the class already registered is used.
  RegisterClassExW(&gameClass);
  HWND window = CreateWindowExW(0, kGameClass, L"Game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window != nullptr) {
    gameWindows_.push_back(window);
    // Made foreground and active, because begin takes the active window as the game's window.
    SetForegroundWindow(window);
    SetActiveWindow(window);
    pumpThreadMessages();
  }
  return window;
}

int ReaderTest::pollSettled() {
  int result = 1;
  // Stops at the first 0, meaning the window is gone, or after 20 polls, and returns the result of
  // the last poll.
  for (int round = 0; round < 20 && result != 0; ++round) {
    result = library->poll();
  }
  return result;
}

void ReaderTest::pressKey(WPARAM virtualKey) {
  const UINT scanCode = MapVirtualKeyW(static_cast<UINT>(virtualKey), MAPVK_VK_TO_VSC);
  // The lParam holds a repeat count of 1 and the scan code in bits 16 to 23; the key-up also sets
  // bit 30 (key was down) and bit 31 (being released).
  PostMessageW(textControl(), WM_KEYDOWN, virtualKey, 1 | (static_cast<LPARAM>(scanCode) << 16));
  PostMessageW(textControl(), WM_KEYUP, virtualKey,
               1 | (static_cast<LPARAM>(scanCode) << 16) | (LPARAM{1} << 30) | (LPARAM{1} << 31));
}

HWND ReaderTest::readerWindow(DWORD threadId) {
  HWND found = nullptr;
  EnumThreadWindows(
      threadId,
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t className[64] = {};
        GetClassNameW(window, className, 64);
        if (wcscmp(className, kReaderClass) != 0) {
          return TRUE;
        }
        *reinterpret_cast<HWND*>(result) = window;
        // Returning FALSE stops the enumeration at the first match; found stays null when no
        // window matches.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND ReaderTest::textControl() {
  HWND reader = readerWindow();
  return reader != nullptr ? GetDlgItem(reader, kTextControlId) : nullptr;
}

std::wstring ReaderTest::windowText(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  // One more character than the length leaves room for the NUL; the '#' filler goes when the
  // string is cut to the count actually copied.
  std::wstring text(static_cast<size_t>(length) + 1, L'#');
  const LRESULT copied = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(copied));
  return text;
}

int ReaderTest::caretLine(HWND control) {
  // The sentinel makes it visible if EM_GETSEL wrote nothing; the selection start is the caret,
  // and EM_LINEFROMCHAR turns it into a line number.
  DWORD start = 0xDEADF00D;
  SendMessageW(control, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
  return static_cast<int>(SendMessageW(control, EM_LINEFROMCHAR, start, 0));
}

}  // namespace pager_test
