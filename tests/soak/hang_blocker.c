/* A DLL that hangs its unload the worst way for a thread dump taken inside its process:
 * its "use" takes the locks of the process heap and of malloc's heap and keeps them (as a
 * thread stopped inside an allocation does), and its DLL_PROCESS_DETACH then waits for
 * ever, under the loader's lock. The soak host's watchdog must still say where every
 * thread is. */
#include <windows.h>
#include <malloc.h>

__declspec(dllexport) int use(void) {
  HeapLock(GetProcessHeap());
  HeapLock((HANDLE)_get_heap_handle());
  return 1;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_DETACH && !reserved) Sleep(INFINITE);
  return TRUE;
}
