#include "reader_window.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/utf16.h"

#include "file_bytes.h"
#include "text_bytes.h"

namespace pager {

namespace {

constexpr wchar_t kClassName[] = L"HR_Native_Book_Reader_Class";
constexpr wchar_t kDefaultTitle[] = L"Book Reader";
constexpr wchar_t kTitleFile[] = L"qv_pager_title.tmp";
constexpr wchar_t kPathFile[] = L"qv_pager_path.tmp";
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr int kTextControlId = 101;
constexpr UINT_PTR kSubclassId = 1;
// Created hidden and shown once the text is in place (it ends up WS_VISIBLE), so the
// screen reader's first announcement is the text rather than an empty window.
constexpr DWORD kReaderStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kTextControlStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP |
                                    ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_MULTILINE;
// A game calls the poll once per frame; a bounded batch keeps its frame rate even
// when the reader's queue is flooded (a held arrow key, a resize).
constexpr int kMaxMessagesPerPoll = 100;
constexpr DWORD kOpenPollIntervalMs = 5;
// The characters TranslateMessage makes of Ctrl+A and Escape, whose key-downs the
// reader handles itself; left to the control, they may be answered with a beep.
constexpr WPARAM kCtrlACharacter = 0x01;
constexpr WPARAM kEscapeCharacter = 0x1B;

// The windows are observed, not owned: the reader window destroys itself on WM_CLOSE
// and its WM_DESTROY clears these, whoever ends it (the player, the game, the owner's
// own destruction).
struct ReaderState {
  HWND readerWindow = nullptr;
  HWND textControl = nullptr;
  HWND owner = nullptr;
  bool ownerDisabled = false;
  int line = 0;
  // The thread that created the reader window, the only one that receives its messages.
  DWORD windowThread = 0;
  // A reference to this library, taken when a reader opens and given back by the next
  // call into the library once the window is gone. The window's procedures live here
  // while its class belongs to the game's executable, so a game that unloads the
  // library with the reader still open must not unmap them. It is never given back from
  // the window procedure itself: when the game has already unloaded, that reference is
  // the last one and the procedure would return into unmapped code.
  HMODULE moduleReference = nullptr;
};

ReaderState state;

HINSTANCE classInstance() {
  // The class belongs to the game's executable rather than to this library.
  return GetModuleHandleW(nullptr);
}

// Gives the game's window back if this library disabled it, while the reader still
// exists: an owned window that goes away hands activation to its owner only when the
// owner is enabled; otherwise the platform activates some other program's window.
void restoreOwner() {
  if (state.ownerDisabled && IsWindow(state.owner)) {
    EnableWindow(state.owner, TRUE);
    SetForegroundWindow(state.owner);
  }
  state.ownerDisabled = false;
}

void storeCaretLine() {
  DWORD selectionStart = 0;
  SendMessageW(state.textControl, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart), 0);
  state.line = static_cast<int>(SendMessageW(state.textControl, EM_LINEFROMCHAR, selectionStart, 0));
}

LRESULT CALLBACK textControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam,
                                 UINT_PTR, DWORD_PTR) {
  if (message == WM_KEYDOWN) {
    if (wParam == VK_ESCAPE) {
      PostMessageW(GetParent(control), WM_CLOSE, 0, 0);
      return 0;
    }
    if (wParam == 'A' && (GetKeyState(VK_CONTROL) & 0x8000) != 0) {
      SendMessageW(control, EM_SETSEL, 0, -1);
      return 0;
    }
  } else if (message == WM_CHAR && (wParam == kCtrlACharacter || wParam == kEscapeCharacter)) {
    return 0;
  } else if (message == WM_NCDESTROY) {
    // The subclass must be gone before the control is.
    RemoveWindowSubclass(control, textControlProc, kSubclassId);
  }
  return DefSubclassProc(control, message, wParam, lParam);
}

LRESULT CALLBACK readerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      // WM_SIZE arrives during creation too, before the text control exists.
      if (state.textControl != nullptr) {
        MoveWindow(state.textControl, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      }
      return 0;
    case WM_SETFOCUS:
      if (state.textControl != nullptr) {
        SetFocus(state.textControl);
      }
      return 0;
    case WM_CLOSE:
      if (state.textControl != nullptr) {
        storeCaretLine();
      }
      if (window == state.readerWindow) {
        restoreOwner();
      }
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (window == state.readerWindow) {
        // Any other way the reader is destroyed gives the game's window back too.
        restoreOwner();
        state.readerWindow = nullptr;
        state.textControl = nullptr;
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// The game window a modal reader belongs to: the thread's active window, else the
// foreground window when this thread owns it.
HWND findOwner() {
  if (HWND active = GetActiveWindow()) {
    return active;
  }
  HWND foreground = GetForegroundWindow();
  if (foreground != nullptr && GetWindowThreadProcessId(foreground, nullptr) == GetCurrentThreadId()) {
    return foreground;
  }
  return nullptr;
}

// Gives back the library reference of a reader that is gone. Called only from the
// exports, which run while the game holds the library loaded.
void releaseModuleReference() {
  if (state.readerWindow == nullptr && state.moduleReference != nullptr) {
    FreeLibrary(state.moduleReference);
    state.moduleReference = nullptr;
  }
}

bool calledFromWindowThread() { return GetCurrentThreadId() == state.windowThread; }

void registerReaderClass() {
  WNDCLASSEXW readerClass{};
  readerClass.cbSize = sizeof(readerClass);
  readerClass.lpfnWndProc = readerWindowProc;
  readerClass.hInstance = classInstance();
  readerClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  readerClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  readerClass.lpszClassName = kClassName;
  // Failing because the class is still registered is harmless: the same procedure.
  RegisterClassExW(&readerClass);
}

void placeCaretAtLine(HWND control, int line) {
  // A negative line would ask the control for the caret's own line; start at the top.
  const WPARAM wantedLine = static_cast<WPARAM>(std::max(line, 0));
  LRESULT index = SendMessageW(control, EM_LINEINDEX, wantedLine, 0);
  if (index == -1) {
    index = 0;
  }
  SendMessageW(control, EM_SETSEL, static_cast<WPARAM>(index), index);
  SendMessageW(control, EM_SCROLLCARET, 0, 0);
}

}  // namespace

int beginReader(int line) {
  if (state.readerWindow != nullptr) {
    return 0;
  }
  closeReader();
  releaseModuleReference();
  state.line = line;

  // All reading and conversion happens before any window exists, so a failure (or an
  // allocation that throws) leaves nothing half-built.
  const std::string titleBytes = readHandOffFile(kTitleFile);
  const std::string pathBytes = readHandOffFile(kPathFile);
  if (pathBytes.empty()) {
    return 0;
  }
  const std::string_view title = trimTrailingBreaks(titleBytes);
  const std::string_view path = trimTrailingBreaks(pathBytes);
  std::wstring text;
  {
    const std::optional<std::string> book = readNarrowPathFile(path, kMaxTextFileBytes);
    if (!book || book->empty()) {
      return 0;
    }
    const std::string shown = normaliseText(dropByteOrderMark(*book));
    text = qv::utf8ToUtf16(shown);
    // An empty window that reports success would leave the player with nothing to read.
    if (text.empty() && !shown.empty()) {
      return 0;
    }
  }
  const std::wstring windowTitle = title.empty() ? std::wstring(kDefaultTitle) : qv::utf8ToUtf16(title);

  HWND owner = findOwner();
  registerReaderClass();
  HWND readerWindow = CreateWindowExW(WS_EX_APPWINDOW, kClassName, windowTitle.c_str(), kReaderStyle,
                                      CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kWindowHeight, owner,
                                      nullptr, classInstance(), nullptr);
  if (readerWindow == nullptr) {
    return 0;
  }
  state.readerWindow = readerWindow;
  state.windowThread = GetCurrentThreadId();

  RECT client{};
  GetClientRect(readerWindow, &client);
  HWND textControl = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", kTextControlStyle, 0, 0,
                                     client.right - client.left, client.bottom - client.top, readerWindow,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTextControlId)),
                                     classInstance(), nullptr);
  if (textControl == nullptr) {
    DestroyWindow(readerWindow);
    state.readerWindow = nullptr;
    UnregisterClassW(kClassName, classInstance());
    return 0;
  }
  state.textControl = textControl;
  SetWindowSubclass(textControl, textControlProc, kSubclassId, 0);

  if (HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT)) {
    SendMessageW(textControl, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  // Without this the control holds only about 32,000 characters: a chapter, not a book.
  SendMessageW(textControl, EM_LIMITTEXT, 0, 0);
  SetWindowTextW(textControl, text.c_str());
  placeCaretAtLine(textControl, state.line);

  state.owner = owner;
  state.ownerDisabled = owner != nullptr && IsWindowEnabled(owner);
  if (state.ownerDisabled) {
    EnableWindow(owner, FALSE);
  }

  // Without it the library stays loaded anyway: the window simply works on.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&readerWindowProc),
                     &state.moduleReference);

  ShowWindow(readerWindow, SW_SHOW);
  SetForegroundWindow(readerWindow);
  SetFocus(textControl);
  return 1;
}

int pollReader() {
  if (state.readerWindow == nullptr) {
    releaseModuleReference();
    return 0;
  }
  // Another thread would take none of the window's messages and be told forever that
  // the reader is open.
  if (!calledFromWindowThread()) {
    return kPollFromWrongThread;
  }
  MSG message{};
  // Once the window is gone its handle no longer filters anything: stop there.
  for (int taken = 0; taken < kMaxMessagesPerPoll && state.readerWindow != nullptr; ++taken) {
    if (!PeekMessageW(&message, state.readerWindow, 0, 0, PM_REMOVE)) {
      break;
    }
    if (message.message == WM_QUIT) {
      // The quit belongs to the game's own loop: hand it back and leave.
      PostQuitMessage(static_cast<int>(message.wParam));
      closeReader();
      return 0;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (state.readerWindow == nullptr) {
    releaseModuleReference();
    return 0;
  }
  return 1;
}

int closeReader() {
  if (state.readerWindow != nullptr && !calledFromWindowThread()) {
    // Sending would wait for the window's thread, which may itself be waiting for the
    // caller. The window closes when its thread next takes its messages, storing the
    // caret's line and giving the game's window back there; until then the line is the
    // one the reader was opened at.
    PostMessageW(state.readerWindow, WM_CLOSE, 0, 0);
    return state.line;
  }
  if (state.readerWindow != nullptr) {
    SendMessageW(state.readerWindow, WM_CLOSE, 0, 0);
  }
  // Enable only what this library disabled: a game window that was already disabled
  // stays as the game left it. The reader's own closing has normally done this already.
  restoreOwner();
  state.owner = nullptr;
  UnregisterClassW(kClassName, classInstance());
  releaseModuleReference();
  return state.line;
}

int runReader(int line) {
  if (beginReader(line) == 0) {
    return line;
  }
  while (pollReader() != 0) {
    Sleep(kOpenPollIntervalMs);
  }
  return closeReader();
}

}  // namespace pager
