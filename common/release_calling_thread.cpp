// Linked into every deliverable DLL (cmake/QvTargets.cmake).
//
// The static MinGW runtime (winpthreads) gives each outside thread that waits or joins
// through it, the game's thread above all, a record holding a duplicate of that
// thread's handle and an event, and frees it only when that thread ends. A DLL that
// the game unloads with FreeLibrary and loads again would leave one such record, two
// handles, behind on every cycle. So when this DLL is unloaded, before the runtime's own
// detach, the thread calling FreeLibrary is detached from the DLL's runtime as if it
// were ending: every other TLS callback of this image runs with DLL_THREAD_DETACH for
// it. Threads of the DLL itself are gone by then (each stop export joins its own), and
// at process exit nothing is done: the handles go with the process.

#include <windows.h>

namespace {

void NTAPI releaseCallingThread(PVOID module, DWORD reason, PVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return;
  // The loader hands each callback the image's base.
  const auto* base = static_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  if (directory.VirtualAddress == 0) return;
  const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + directory.VirtualAddress);
  for (auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks); callback && *callback;
       ++callback) {
    if (*callback != &releaseCallingThread) (*callback)(module, DLL_THREAD_DETACH, nullptr);
  }
}

}  // namespace

// .CRT$XLB sorts before the runtime's callbacks (.CRT$XLC onwards), so this runs first.
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK qv_release_calling_thread =
    releaseCallingThread;
