// qv_taper: records what the game plays (or everything the computer plays), optionally
// mixed with the voice the player transmits, into a WAV file. No window, no console.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "program.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Whatever loads a library later (COM, the audio stack) finds system DLLs in System32
  // alone, never a planted copy in the game's folder beside this program.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Never let a failure show a dialog: the player may not see one.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  int code = taper::kExitBadCommandLine;
  try {
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!split) return taper::kExitBadCommandLine;
    std::vector<std::wstring> argv(split, split + count);
    LocalFree(split);
    code = taper::runRecorder(argv);
  } catch (...) {
    code = taper::kExitFailed;
  }
  ExitProcess(static_cast<UINT>(code));
}
