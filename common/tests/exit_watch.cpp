// Loaded before the DLL it watches, so that at process exit it is detached after it: it
// then tells whether the watched TLS index was still taken when that DLL's detach was
// done, by freeing it itself, and writes "held" or "freed" to a file.

#include <windows.h>

#include <string>

namespace {

DWORD watchedIndex = TLS_OUT_OF_INDEXES;
std::wstring reportPath;

void report(const char* text) {
  HANDLE file = CreateFileW(reportPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) void exit_watch_tls_index(DWORD index, const wchar_t* path) {
  watchedIndex = index;
  reportPath = path;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  const bool processExit = reason == DLL_PROCESS_DETACH && reserved != nullptr;
  if (processExit && watchedIndex != TLS_OUT_OF_INDEXES) report(TlsFree(watchedIndex) ? "held" : "freed");
  return TRUE;
}
