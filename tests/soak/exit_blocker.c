/* A DLL that hangs its process's exit the way a library can: at exit its DLL_PROCESS_DETACH
 * waits for its worker to say it has finished, but the exit ended the worker before the
 * detach ran, so the word never comes. The soak host's exit watcher must name it. */
#include <windows.h>

static HANDLE workerDone;

static DWORD WINAPI worker(void* unused) {
  (void)unused;
  Sleep(INFINITE);
  SetEvent(workerDone);
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_ATTACH) {
    workerDone = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, worker, NULL, 0, NULL);
    if (!workerDone || !thread) return FALSE;
    CloseHandle(thread);
  } else if (reason == DLL_PROCESS_DETACH && reserved) {
    WaitForSingleObject(workerDone, INFINITE);
  }
  return TRUE;
}
