// A DLL planted beside a program under a system DLL's name (mmdevapi.dll). Loading it
// leaves "planted-loaded.txt" in its own folder, so a test sees whether the program ever
// took it instead of System32's copy. It refuses to stay loaded, so nothing calls into it.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 32];
  const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return FALSE;
  DWORD slash = length;
  while (slash > 0 && path[slash - 1] != L'\\') --slash;
  lstrcpyW(path + slash, L"planted-loaded.txt");
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return FALSE;
}
