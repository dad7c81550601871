// The test build's CreateThread: every call the library's code makes through its import
// goes through __imp_CreateThread, and with the symbol defined here the linker takes no
// import of the system's; the stand-in passes each call on, except the one a test makes
// fail.

#include <windows.h>

extern "C" __declspec(dllimport) HANDLE WINAPI standin_create_thread(LPSECURITY_ATTRIBUTES, SIZE_T,
                                                                     LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

extern "C" {
decltype(&CreateThread) __imp_CreateThread = &standin_create_thread;
}
